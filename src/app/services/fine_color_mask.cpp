/*
 * Turns a pick on the fine paint display into a per-face mask of the selection engine. The picked
 * triangle gives a seed colour, the body's paint table gives its fine render, and the selector's
 * provenance links engine faces to that table. Each stage needs the one before it, and a missing
 * piece ends the search with an empty result, not an error.
 */
#include "services/fine_color_mask.hpp"

#include "core/log.hpp"
#include "paint/fine_color_share.hpp"
#include "paint/fine_render.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_layer.hpp"
#include "smart_select/smart_selector.hpp"

#include <vtkActor.h>
#include <vtkCellPicker.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>

#include <exception>

namespace morcela::services {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.services.fine_color_mask"); }

}  // namespace

std::optional<std::vector<std::uint8_t>> fine_color_mask(vtkActor* fine_actor, vtkCellPicker* picker,
                                                         const smart_select::SmartSelector& selector,
                                                         const std::optional<std::filesystem::path>& body,
                                                         const std::optional<std::filesystem::path>& project_dir) {
    try {
        // A pick on another actor is an ordinary case and leaves without a log line.
        if (!picker || !fine_actor || picker->GetActor() != fine_actor) return {};
        if (!selector._src_tri) {
            logger().debug("Fine colour mask: the engine has no paint provenance");
            return {};
        }
        auto* mapper = vtkPolyDataMapper::SafeDownCast(fine_actor->GetMapper());
        vtkPolyData* shown = mapper ? mapper->GetInput() : nullptr;
        const vtkIdType cell = picker->GetCellId();
        // The cell id indexes the mapper's present input, so it is checked against that mesh
        // before its points are read; a negative id means no cell was hit.
        if (!shown || cell < 0 || cell >= shown->GetNumberOfCells()) {
            logger().debug("Fine colour mask: picked cell ", cell, " is not a fine triangle");
            return {};
        }
        vtkDataArray* rgb = shown->GetPointData()->GetArray("RGB");
        const vtkIdType* ids = nullptr;
        vtkIdType n_ids = 0;
        shown->GetCellPoints(cell, n_ids, ids);
        // Only the triangle's first corner is used for the colour, so only ids[0] needs a range
        // check.
        if (!rgb || rgb->GetNumberOfComponents() < 3 || n_ids < 1 || ids[0] < 0 || ids[0] >= rgb->GetNumberOfTuples()) {
            logger().debug("Fine colour mask: no colour at the picked fine triangle");
            return {};
        }
        paint::Rgb8 seed{};
        // The first three components form the seed; a fourth, if present, is ignored.
        for (int k = 0; k < 3; ++k) seed[std::size_t(k)] = static_cast<std::uint8_t>(rgb->GetComponent(ids[0], k));
        const auto table = body ? paint::find_paint_table(*body, project_dir) : std::nullopt;
        if (!table) {
            logger().debug("Fine colour mask: no paint table for the body");
            return {};
        }
        const auto fine = paint::peek_table_fine(*table, paint::DETAIL_DIVISOR);
        // A render that is not there is not built here: the pick just gives no mask.
        if (!fine || !fine->render) {
            logger().debug("Fine colour mask: the table's fine render is not built");
            return {};
        }
        auto mask = paint::fine_color_face_mask(*fine->render, seed, *selector._src_tri);
        if (!mask) logger().debug("Fine colour mask: no face shows the picked colour");
        return mask;
    } catch (const std::exception& e) {
        // The caller sees a failure as the same empty result as a pick without a match; only the
        // log tells them apart.
        logger().debug("Fine colour mask failed: ", e.what());
        return {};
    }
}

}  // namespace morcela::services
