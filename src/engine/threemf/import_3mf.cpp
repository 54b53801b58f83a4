#include "threemf/import_3mf.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/system_memory.hpp"
#include "paint/compute_color.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "threemf/mesh_regions.hpp"
#include "threemf/placements.hpp"

#include <libxml/xmlreader.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <Eigen/Core>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <unordered_map>

namespace morcela::threemf {

namespace fs = std::filesystem;
using paint::Point3;
using paint::Rgb8;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.threemf.import_3mf"); }

constexpr std::string_view kMaterialNs = "http://schemas.microsoft.com/3dmanufacturing/material/2015/02";
constexpr std::string_view kProductionNs = "http://schemas.microsoft.com/3dmanufacturing/production/2015/06";
constexpr std::size_t kBlock = std::size_t{4} << 20;
constexpr std::size_t kPlySlice = std::size_t{64} << 20;
const Rgb8 kGrey{128, 128, 128};

// ---------- package ----------

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
    std::string name;  // as stored
    zip_uint64_t index = 0;
    std::uint64_t size = 0;
};

// An opened package whose entry sizes were checked against its own size.
class Package {
public:
    explicit Package(const fs::path& path) : path_(path) {
        int code = 0;
        zip_.reset(zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
        if (!zip_) fail("not a readable 3MF (ZIP) package");
        std::error_code ec;
        const std::uint64_t file_size = fs::file_size(path, ec);
        if (ec) fail("cannot read the package size");
        const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
        if (n < 0 || static_cast<std::uint64_t>(n) > IMPORT_LIMITS.max_entries) fail("too many entries in the package");
        std::uint64_t total = 0;
        for (zip_int64_t i = 0; i < n; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) fail("unreadable entry");
            if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
                fail("incomplete entry record");
            const std::string name = st.name;
            if (st.comp_size > file_size) fail("entry '" + name + "' claims more bytes than the package holds");
            const double ratio_cap = static_cast<double>(st.comp_size) * IMPORT_LIMITS.max_ratio + 4096.0;
            if (static_cast<double>(st.size) > ratio_cap)
                fail("entry '" + name + "' inflates far beyond its packed size (a ZIP bomb)");
            total += st.size;
            if (total > IMPORT_LIMITS.max_total_uncompressed ||
                static_cast<double>(total) >
                    std::max(static_cast<double>(file_size) * IMPORT_LIMITS.max_package_ratio, 64.0 * 1048576.0))
                fail("the package inflates far beyond its size (a ZIP bomb)");
            if (name.ends_with("/")) continue;
            entries_.push_back({name, static_cast<zip_uint64_t>(i), st.size});
        }
    }

    [[noreturn]] void fail(const std::string& reason) const { throw ThreeMfError(path_, reason); }
    const fs::path& path() const { return path_; }
    const std::vector<Entry>& entries() const { return entries_; }

    const Entry* find(std::string_view normalised) const {
        for (const Entry& e : entries_)
            if (norm_path(e.name) == normalised) return &e;
        return nullptr;
    }

    std::unique_ptr<zip_file_t, ZipFileCloser> open(const Entry& e) const {
        std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(zip_.get(), e.index, 0));
        if (!f) fail("cannot open entry '" + e.name + "': " + zip_strerror(zip_.get()));
        return f;
    }

    // A small entry whole; none when absent or larger than the cap.
    std::optional<std::string> read_small(std::string_view normalised) const {
        const Entry* e = find(normalised);
        if (!e || e->size > IMPORT_LIMITS.max_settings_bytes) return std::nullopt;
        auto f = open(*e);
        std::string out(static_cast<std::size_t>(e->size), '\0');
        std::size_t filled = 0;
        while (filled < out.size()) {
            const zip_int64_t got = zip_fread(f.get(), out.data() + filled, out.size() - filled);
            if (got <= 0) return std::nullopt;
            filled += static_cast<std::size_t>(got);
        }
        return out;
    }

private:
    fs::path path_;
    std::unique_ptr<zip_t, ZipCloser> zip_;
    std::vector<Entry> entries_;
};

// ---------- streamed XML ----------

struct XmlStream;
int read_block(XmlStream* s, char* out, std::size_t want);

// Inflates an entry on a thread of its own, a couple of blocks ahead of its reader.
class BlockPump {
public:
    explicit BlockPump(XmlStream* stream) : thread_([this, stream] { pump(stream); }) {}
    ~BlockPump() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BlockPump(const BlockPump&) = delete;
    BlockPump& operator=(const BlockPump&) = delete;

    // The next block into out: its length, 0 at the end, -1 on failure (the stream tells why).
    int next(std::vector<char>& out) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !ready_.empty(); });
        auto [got, block] = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        out.swap(block);
        return got;
    }

private:
    void pump(XmlStream* stream) {
        for (;;) {
            std::vector<char> block(kBlock);
            const int got = read_block(stream, block.data(), block.size());
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || ready_.size() < 2; });
            if (stop_) return;
            ready_.emplace_back(got, std::move(block));
            changed_.notify_all();
            if (got <= 0) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<int, std::vector<char>>> ready_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is built
};

struct XmlStream {
    zip_file_t* file = nullptr;
    std::uint64_t declared = 0;
    std::uint64_t read = 0;
    const paint::CancelProbe* cancel = nullptr;
    std::string error;
    std::string region_error;  // completes "'<entry>' ..."
    bool cancelled = false;
    bool first = true;
    std::string tail;  // last bytes of the previous block, for markers split across blocks
    MeshRegionSplitter* splitter = nullptr;  // takes mesh contents out of the reader's text
    std::vector<char> raw;                   // one inflated block, with a splitter
    std::string text;                        // what the reader has still to get, with a splitter
    std::size_t text_pos = 0;
    bool ended = false;
    std::unique_ptr<BlockPump> pump;  // last: stops before the rest goes
};

bool equal_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (equal_ci(hay.substr(i, needle.size()), needle)) return true;
    return false;
}

// A document type or entity declaration: "<!" then DOCTYPE or ENTITY, in any case.
bool has_declaration(std::string_view text) {
    for (std::size_t pos = text.find("<!"); pos != std::string_view::npos; pos = text.find("<!", pos + 2)) {
        const std::string_view rest = text.substr(pos + 2);
        if (equal_ci(rest.substr(0, 7), "DOCTYPE") || equal_ci(rest.substr(0, 6), "ENTITY")) return true;
    }
    return false;
}

// Feeds libxml2 from the inflating entry in blocks of at most 4 MiB; refuses anything but
// UTF-8 and any document type declaration, so no entity is ever declared or expanded.
// Inflates the next block into out: its length, 0 at the end, -1 on failure.
int read_block(XmlStream* s, char* out, std::size_t want) {
    if (s->cancel && *s->cancel && (*s->cancel)()) {
        s->cancelled = true;
        return -1;
    }
    const zip_int64_t got = zip_fread(s->file, out, std::min(want, kBlock));
    if (got < 0) {
        s->error = std::string("cannot inflate: ") + zip_file_strerror(s->file);
        return -1;
    }
    s->read += static_cast<std::uint64_t>(got);
    if (s->read > s->declared) {
        s->error = "an entry inflates beyond its recorded size";
        return -1;
    }
    std::string_view chunk(out, static_cast<std::size_t>(got));
    if (s->first && got > 0) {
        s->first = false;
        const auto b = [&](std::size_t i) { return i < chunk.size() ? static_cast<unsigned char>(chunk[i]) : 0x20; };
        if ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF) || b(0) == 0 || b(1) == 0 ||
            (b(0) == 0xEF && b(1) == 0xBB && b(2) != 0xBF)) {
            s->error = "the XML is not UTF-8 encoded";
            return -1;
        }
    }
    const std::string joined = s->tail + std::string(chunk.substr(0, std::min<std::size_t>(chunk.size(), 16)));
    if (has_declaration(joined) || has_declaration(chunk)) {
        s->error = "document type declarations are not accepted";
        return -1;
    }
    s->tail = std::string(chunk.substr(chunk.size() > 16 ? chunk.size() - 16 : 0));
    return static_cast<int>(got);
}

int xml_read(void* context, char* out, int len) {
    auto* s = static_cast<XmlStream*>(context);
    if (!s->splitter) return read_block(s, out, static_cast<std::size_t>(len));
    try {
        while (s->text_pos == s->text.size() && !s->ended) {
            s->text.clear();
            s->text_pos = 0;
            if (!s->pump) s->pump = std::make_unique<BlockPump>(s);
            const int got = s->pump->next(s->raw);
            if (got < 0) return -1;
            if (got == 0) {
                s->ended = true;
                s->splitter->finish(s->text);
            } else {
                s->splitter->feed(std::string_view(s->raw.data(), static_cast<std::size_t>(got)), s->text);
            }
        }
    } catch (const MeshRegionError& e) {
        s->region_error = e.what();
        return -1;
    } catch (const std::exception& e) {  // nothing may cross the XML reader; error belongs to the pump
        s->region_error = std::string("cannot be read: ") + e.what();
        return -1;
    }
    const std::size_t n = std::min(static_cast<std::size_t>(len), s->text.size() - s->text_pos);
    std::memcpy(out, s->text.data() + s->text_pos, n);
    s->text_pos += n;
    return static_cast<int>(n);
}

int xml_close(void*) { return 0; }

struct XmlCharFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};

struct ReaderFree {
    void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

std::string_view sv(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }

// Calls on_start(reader, local name, namespace) for every element and on_end(local name) when
// it closes (also for empty elements). Throws ThreeMfError or ConversionCancelled.
template <typename Start, typename End>
void walk_xml(const Package& pkg, const Entry& entry, const paint::CancelProbe* cancel, Start&& on_start, End&& on_end,
              MeshRegionSplitter* splitter = nullptr) {
    auto file = pkg.open(entry);
    XmlStream stream;
    stream.file = file.get();
    stream.declared = entry.size;
    stream.cancel = cancel;
    stream.splitter = splitter;
    const int options = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
    std::unique_ptr<xmlTextReader, ReaderFree> reader(
        xmlReaderForIO(xml_read, xml_close, &stream, nullptr, nullptr, options));
    if (!reader) pkg.fail("cannot start reading '" + entry.name + "'");
    int ret = 0;
    bool encoding_checked = false;
    while ((ret = xmlTextReaderRead(reader.get())) == 1) {
        if (!encoding_checked) {
            encoding_checked = true;
            const std::string_view enc = sv(xmlTextReaderConstEncoding(reader.get()));
            if (!enc.empty() && !contains_ci(enc, "UTF-8") && !contains_ci(enc, "UTF8"))
                pkg.fail("'" + entry.name + "' is encoded as " + std::string(enc) + ", not UTF-8");
        }
        const int type = xmlTextReaderNodeType(reader.get());
        if (type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY_REFERENCE ||
            type == XML_READER_TYPE_ENTITY)
            pkg.fail("'" + entry.name + "' declares entities, which are not accepted");
        if (type == XML_READER_TYPE_ELEMENT) {
            const std::string_view local = sv(xmlTextReaderConstLocalName(reader.get()));
            const std::string_view ns = sv(xmlTextReaderConstNamespaceUri(reader.get()));
            const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
            on_start(reader.get(), local, ns);
            if (empty) on_end(local);
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            on_end(sv(xmlTextReaderConstLocalName(reader.get())));
        }
    }
    stream.pump.reset();  // its thread writes the stream's fields until it stops
    if (stream.cancelled) throw paint::ConversionCancelled();
    if (!stream.region_error.empty()) pkg.fail("'" + entry.name + "' " + stream.region_error);
    if (ret != 0 || !stream.error.empty()) {
        std::string why = stream.error;
        if (why.empty()) {
            const xmlError* e = xmlGetLastError();
            why = e && e->message ? e->message : "malformed XML";
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        }
        pkg.fail("'" + entry.name + "' cannot be read: " + why);
    }
}

// Attributes of the current element by local name (namespace ignored unless asked).
struct Attrs {
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<std::string> ns;
    std::optional<std::string_view> get(std::string_view local, std::string_view want_ns = {}) const {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].first == local && (want_ns.empty() || ns[i] == want_ns)) return items[i].second;
        return std::nullopt;
    }
};

Attrs read_attrs(xmlTextReaderPtr r) {
    Attrs a;
    if (xmlTextReaderHasAttributes(r) != 1) return a;
    while (xmlTextReaderMoveToNextAttribute(r) == 1) {
        a.items.emplace_back(std::string(sv(xmlTextReaderConstLocalName(r))), std::string(sv(xmlTextReaderConstValue(r))));
        a.ns.emplace_back(sv(xmlTextReaderConstNamespaceUri(r)));
    }
    xmlTextReaderMoveToElement(r);
    return a;
}

std::optional<double> to_double(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::int64_t> to_int(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// ---------- model parts ----------

struct MeshData {
    std::vector<double> v;            // x y z per vertex, millimetres
    std::vector<std::int32_t> tri;    // v1 v2 v3; -1 for an index out of range
    std::vector<std::int32_t> prop;   // p1 p2 p3; -1 none or out of range
    std::vector<std::int64_t> paint_off{0};
    std::string paint;
    bool has_vertices = false;
    bool has_triangles = false;
    std::size_t vertex_count() const { return v.size() / 3; }
    std::size_t triangle_count() const { return tri.size() / 3; }
    std::string_view paint_of(std::size_t t) const {
        return std::string_view(paint).substr(static_cast<std::size_t>(paint_off[t]),
                                               static_cast<std::size_t>(paint_off[t + 1] - paint_off[t]));
    }
};

struct Component {
    std::string path;  // normalised; empty: the same part
    std::string object_id;
    std::optional<Transform> transform;
};

struct Object {
    bool has_mesh = false;
    MeshData mesh;
    std::vector<Component> components;
};

struct BuildItem {
    std::string object_id;
    std::optional<Transform> transform;
};

struct ModelPart {
    double unit_mm = 1.0;
    std::map<std::string, Object> objects;
    std::vector<std::string> object_order;
    std::vector<BuildItem> build;
    std::optional<std::vector<Rgb8>> colour_group;  // the first one
    std::set<std::string> unshown;                   // property groups whose colours are not shown
    std::uint64_t declared_size = 0;
};

std::optional<Rgb8> parse_colour(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() < 6) return std::nullopt;
    Rgb8 rgb{};
    for (std::size_t k = 0; k < 3; ++k) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(text.data() + 2 * k, text.data() + 2 * k + 2, v, 16);
        if (ec != std::errc() || end != text.data() + 2 * k + 2) return std::nullopt;
        rgb[k] = static_cast<std::uint8_t>(v);
    }
    return rgb;
}

ModelPart parse_model(const Package& pkg, const Entry& entry, const paint::CancelProbe& cancel) {
    ModelPart part;
    part.declared_size = entry.size;
    Object* object = nullptr;
    std::string object_id;
    bool in_components = false, in_build = false;
    MeshRegionSplitter splitter(entry.size);
    int colour_group_depth = 0;  // 1 while inside the first colour group
    bool group_done = false;
    std::vector<Rgb8> group;
    const std::string where = "'" + entry.name + "'";

    auto on_start = [&](xmlTextReaderPtr r, std::string_view local, std::string_view ns) {
        if (local == "model") {
            const Attrs a = read_attrs(r);
            if (const auto u = a.get("unit")) {
                const auto mm = unit_to_mm(*u);
                if (!mm) pkg.fail(where + " uses the unknown unit '" + std::string(*u) + "'");
                part.unit_mm = *mm;
            }
        } else if (local == "object") {
            const Attrs a = read_attrs(r);
            object_id = std::string(a.get("id").value_or(""));
            if (object_id.empty()) {
                object = nullptr;
                return;
            }
            if (part.objects.count(object_id)) pkg.fail(where + " defines object " + object_id + " twice");
            object = &part.objects[object_id];
            part.object_order.push_back(object_id);
        } else if (local == "mesh" && object) {
            object->has_mesh = true;
        } else if (local == "vertices" || local == "triangles") {
            // Every such element owns the next region, inside an object or not.
            if (splitter.regions().empty() || splitter.regions().front().triangles != (local == "triangles"))
                pkg.fail(where + " is not well-formed XML around <" + std::string(local) + ">");
            MeshRegion region = std::move(splitter.regions().front());
            splitter.regions().pop_front();
            if (!object) return;
            MeshData& m = object->mesh;
            if (!region.triangles) {
                m.has_vertices = true;
                for (double& c : region.v) c *= part.unit_mm;
                if (m.v.empty()) m.v = std::move(region.v);
                else m.v.insert(m.v.end(), region.v.begin(), region.v.end());
                if (m.vertex_count() >= static_cast<std::size_t>(INT32_MAX)) pkg.fail(where + " has too many vertices");
            } else {
                m.has_triangles = true;
                if (m.tri.empty()) {
                    m.tri = std::move(region.tri);
                    m.prop = std::move(region.prop);
                    m.paint_off = std::move(region.paint_off);
                    m.paint = std::move(region.paint);
                } else {
                    const std::int64_t base = m.paint_off.back();
                    m.tri.insert(m.tri.end(), region.tri.begin(), region.tri.end());
                    m.prop.insert(m.prop.end(), region.prop.begin(), region.prop.end());
                    for (std::size_t k = 1; k < region.paint_off.size(); ++k) m.paint_off.push_back(base + region.paint_off[k]);
                    m.paint += region.paint;
                }
                if (m.triangle_count() >= static_cast<std::size_t>(INT32_MAX)) pkg.fail(where + " has too many triangles");
            }
        } else if (local == "components" && object) {
            in_components = true;
        } else if (local == "component" && in_components && object) {
            if (object->components.size() >= IMPORT_LIMITS.max_components)
                pkg.fail(where + " has an object with too many components");
            const Attrs a = read_attrs(r);
            Component c;
            c.object_id = std::string(a.get("objectid").value_or(""));
            if (const auto path = a.get("path", kProductionNs)) c.path = norm_path(*path);
            c.transform = parse_transform(a.get("transform").value_or(""), part.unit_mm);
            object->components.push_back(std::move(c));
        } else if (local == "build") {
            in_build = true;
        } else if (local == "item" && in_build) {
            const Attrs a = read_attrs(r);
            part.build.push_back({std::string(a.get("objectid").value_or("")),
                                  parse_transform(a.get("transform").value_or(""), part.unit_mm)});
        } else if (local == "colorgroup" && ns == kMaterialNs && !group_done) {
            colour_group_depth = 1;
        } else if (local == "colorgroup" && ns == kMaterialNs) {
            part.unshown.insert("further colour groups");
        } else if (local == "basematerials") {
            part.unshown.insert("base materials");
        } else if (ns == kMaterialNs && (local == "texture2d" || local == "texture2dgroup")) {
            part.unshown.insert("textures");
        } else if (ns == kMaterialNs && (local == "compositematerials" || local == "multiproperties")) {
            part.unshown.insert("mixed materials");
        } else if (local == "color" && colour_group_depth == 1) {
            const Attrs a = read_attrs(r);
            const auto rgb = parse_colour(a.get("color").value_or("#808080FF"));
            if (!rgb) pkg.fail(where + " has a colour that cannot be read");
            group.push_back(*rgb);
        }
    };
    auto on_end = [&](std::string_view local) {
        if (local == "object") {
            object = nullptr;
        } else if (local == "components") {
            in_components = false;
        } else if (local == "build") {
            in_build = false;
        } else if (local == "colorgroup" && colour_group_depth == 1) {
            colour_group_depth = 0;
            group_done = true;
            part.colour_group = group;
        }
    };
    walk_xml(pkg, entry, &cancel, on_start, on_end, &splitter);
    return part;
}

// ---------- settings parts ----------

std::vector<Rgb8> read_palette(const Package& pkg) {
    if (const auto text = pkg.read_small("Metadata/Slic3r_PE.config")) {
        const std::size_t at = text->find("extruder_colour");
        if (at != std::string::npos) {
            std::size_t i = at + std::strlen("extruder_colour");
            while (i < text->size() && (*text)[i] == ' ') ++i;
            if (i < text->size() && (*text)[i] == '=') {
                ++i;
                const std::size_t eol = text->find('\n', i);
                std::string_view rest = std::string_view(*text).substr(i, eol == std::string::npos ? eol : eol - i);
                std::vector<Rgb8> out;
                bool ok = true;
                while (true) {
                    const std::size_t semi = rest.find(';');
                    std::string_view item = rest.substr(0, semi);
                    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
                    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
                    if (!item.empty() && item.front() == '#') {
                        const auto rgb = parse_colour(item);
                        if (!rgb) ok = false;
                        else out.push_back(*rgb);
                    }
                    if (semi == std::string_view::npos) break;
                    rest.remove_prefix(semi + 1);
                }
                if (ok && !out.empty()) return out;
            }
        }
    }
    if (const auto text = pkg.read_small("Metadata/project_settings.config")) {
        try {
            const auto json = nlohmann::json::parse(*text);
            std::vector<Rgb8> out;
            bool ok = json.is_object() && json.contains("filament_colour") && json["filament_colour"].is_array();
            if (ok)
                for (const auto& c : json["filament_colour"]) {
                    const auto rgb = c.is_string() ? parse_colour(c.get<std::string>()) : std::nullopt;
                    if (!rgb) ok = false;
                    else out.push_back(*rgb);
                }
            if (ok && !out.empty()) return out;
        } catch (const std::exception&) {  // an unreadable settings part gives the default
        }
    }
    return {kGrey};
}

// A volume of a slicer project that is a setting, not material: a modifier, a negative
// volume, a support enforcer or blocker. Its kind as the log names it.
std::optional<std::string> non_material_kind(std::string_view type) {
    if (type.empty() || type == "normal_part" || type == "ModelPart") return std::nullopt;
    if (type == "modifier_part" || type == "ParameterModifier") return "modifier";
    if (type == "negative_part" || type == "NegativeVolume") return "negative volume";
    if (type == "support_enforcer" || type == "SupportEnforcer") return "support enforcer";
    if (type == "support_blocker" || type == "SupportBlocker") return "support blocker";
    return "volume of type '" + std::string(type) + "'";
}

struct SkippedRange {
    std::int64_t first = 0, last = -1;
    std::string kind;
};

struct Extruders {
    std::map<std::string, int> object;
    std::map<std::pair<std::string, std::string>, int> part;
    std::map<std::string, std::vector<std::array<std::int64_t, 3>>> volumes;  // first, last, extruder
    // Parts (object, part id) and triangle ranges of an object's mesh that are no material.
    std::map<std::pair<std::string, std::string>, std::string> skipped_parts;
    std::map<std::string, std::vector<SkippedRange>> skipped_ranges;
};

Extruders read_extruders(const Package& pkg) {
    Extruders out;
    if (const Entry* e = pkg.find("Metadata/model_settings.config")) {
        try {
            std::string object_id, part_id;
            bool in_part = false;
            walk_xml(
                pkg, *e, nullptr,
                [&](xmlTextReaderPtr r, std::string_view local, std::string_view) {
                    if (local == "object") {
                        object_id = std::string(read_attrs(r).get("id").value_or(""));
                    } else if (local == "part") {
                        in_part = true;
                        const Attrs a = read_attrs(r);
                        part_id = std::string(a.get("id").value_or(""));
                        if (const auto kind = non_material_kind(a.get("subtype").value_or("")); kind && !object_id.empty())
                            out.skipped_parts[{object_id, part_id}] = *kind;
                    } else if (local == "metadata" && !object_id.empty()) {
                        const Attrs a = read_attrs(r);
                        if (a.get("key") != "extruder") return;
                        const auto n = to_int(a.get("value").value_or(""));
                        if (!n || *n < 0 || *n > 100000) return;
                        if (in_part) out.part[{object_id, part_id}] = static_cast<int>(*n);
                        else out.object[object_id] = static_cast<int>(*n);
                    }
                },
                [&](std::string_view local) {
                    if (local == "part") in_part = false;
                    if (local == "object") object_id.clear();
                });
        } catch (const ThreeMfError& error) {
            logger().warning("model settings skipped: ", error.what());
        }
    }
    if (const Entry* e = pkg.find("Metadata/Slic3r_PE_model.config")) {
        try {
            std::string object_id;
            std::optional<std::int64_t> first, last;
            int extruder = -1;
            bool in_volume = false;
            std::optional<std::string> kind;
            walk_xml(
                pkg, *e, nullptr,
                [&](xmlTextReaderPtr r, std::string_view local, std::string_view) {
                    const Attrs a = read_attrs(r);
                    if (local == "object") {
                        object_id = std::string(a.get("id").value_or(""));
                    } else if (local == "volume") {
                        in_volume = true;
                        first = to_int(a.get("firstid").value_or(""));
                        last = to_int(a.get("lastid").value_or(""));
                        extruder = -1;
                        kind.reset();
                    } else if (local == "metadata" && in_volume && a.get("key") == "extruder") {
                        const auto n = to_int(a.get("value").value_or(""));
                        if (n && *n >= 0 && *n <= 100000) extruder = static_cast<int>(*n);
                    } else if (local == "metadata" && in_volume && a.get("key") == "volume_type") {
                        kind = non_material_kind(a.get("value").value_or(""));
                    } else if (local == "metadata" && in_volume && a.get("key") == "modifier" && !kind) {
                        if (a.get("value") == "1") kind = non_material_kind("ParameterModifier");
                    }
                },
                [&](std::string_view local) {
                    if (local == "volume") {
                        if (first && last && extruder >= 0) out.volumes[object_id].push_back({*first, *last, extruder});
                        if (first && last && kind) out.skipped_ranges[object_id].push_back({*first, *last, *kind});
                        in_volume = false;
                    }
                });
        } catch (const ThreeMfError& error) {
            logger().warning("volume settings skipped: ", error.what());
        }
    }
    return out;
}

Rgb8 colour_for_extruder(const std::vector<Rgb8>& palette, std::optional<int> e) {
    if (!e || *e < 1 || static_cast<std::size_t>(*e - 1) >= palette.size()) return palette[0];
    return palette[static_cast<std::size_t>(*e - 1)];
}

// ---------- the root part ----------

// The root model part among the parts read (name to declared size).
std::string find_root(const Package& pkg, const std::map<std::string, std::uint64_t>& parts) {
    if (const auto rels = pkg.read_small("_rels/.rels")) {
        std::vector<std::string> targets;
        const auto doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>(
            xmlReadMemory(rels->data(), static_cast<int>(rels->size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
            &xmlFreeDoc);
        if (doc && !doc->intSubset) {
            for (xmlNode* n = xmlDocGetRootElement(doc.get()) ? xmlDocGetRootElement(doc.get())->children : nullptr; n;
                 n = n->next) {
                if (n->type != XML_ELEMENT_NODE || sv(n->name) != "Relationship") continue;
                std::unique_ptr<xmlChar, XmlCharFree> type(xmlGetProp(n, BAD_CAST "Type"));
                std::unique_ptr<xmlChar, XmlCharFree> target(xmlGetProp(n, BAD_CAST "Target"));
                if (type && sv(type.get()).ends_with("3dmodel") && target) targets.push_back(norm_path(sv(target.get())));
            }
            if (targets.size() > 1) pkg.fail("the package names more than one root model part");
            if (targets.empty()) pkg.fail("the package names no root model part");
            if (!parts.count(targets[0])) pkg.fail("the root model part '" + targets[0] + "' is missing or unreadable");
            return targets[0];
        }
        pkg.fail("the package relationships cannot be read");
    }
    if (parts.count("3D/3dmodel.model")) return "3D/3dmodel.model";
    std::string best;
    std::uint64_t size = 0;
    for (const auto& [name, declared] : parts)
        if (best.empty() || declared > size) {
            best = name;
            size = declared;
        }
    return best;
}

struct Pending {
    const MeshData* mesh = nullptr;
    std::optional<Transform> transform;
    Rgb8 base{};
    std::vector<std::array<std::int64_t, 3>> volumes;
    std::vector<SkippedRange> skipped;  // triangle ranges that are no material
};

// What the import leaves out of the body, by kind: volumes and triangles.
using LeftOut = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// The triangles an object places, its components' included.
std::uint64_t placed_triangles(const std::map<std::string, ModelPart>& parts, const std::string& part_name,
                               const std::string& object_id, int depth) {
    if (depth > IMPORT_LIMITS.max_depth) return 0;
    const auto part = parts.find(part_name);
    if (part == parts.end()) return 0;
    const auto obj = part->second.objects.find(object_id);
    if (obj == part->second.objects.end()) return 0;
    std::uint64_t n = obj->second.has_mesh ? obj->second.mesh.triangle_count() : 0;
    for (const Component& c : obj->second.components)
        n += placed_triangles(parts, c.path.empty() ? part_name : c.path, c.object_id, depth + 1);
    return n;
}

struct Walk {
    const Package& pkg;
    const std::map<std::string, ModelPart>& parts;
    const std::vector<Rgb8>& palette;
    const Extruders& extruders;
    std::vector<Pending> out;
    std::uint64_t triangles = 0;
    LeftOut left_out;

    void emit(const std::string& part_name, const std::string& object_id, const std::optional<Transform>& t,
              const Rgb8& base, const std::string& assembly, int depth) {
        if (depth > IMPORT_LIMITS.max_depth) return;
        const auto part = parts.find(part_name);
        if (part == parts.end()) return;
        const auto obj = part->second.objects.find(object_id);
        if (obj == part->second.objects.end()) return;
        if (obj->second.has_mesh) {
            if (out.size() >= IMPORT_LIMITS.max_meshes) pkg.fail("the package places too many meshes");
            triangles += obj->second.mesh.triangle_count();
            if (triangles > IMPORT_LIMITS.max_triangles) pkg.fail("the package places too many triangles");
            Pending p{&obj->second.mesh, t, base, {}, {}};
            if (const auto v = extruders.volumes.find(object_id); v != extruders.volumes.end()) p.volumes = v->second;
            if (const auto v = extruders.skipped_ranges.find(object_id); v != extruders.skipped_ranges.end())
                p.skipped = v->second;
            out.push_back(std::move(p));
        }
        for (const Component& c : obj->second.components) {
            const std::string child_part = c.path.empty() ? part_name : c.path;
            if (const auto kind = extruders.skipped_parts.find({assembly, c.object_id}); kind != extruders.skipped_parts.end()) {
                auto& [volumes, tris] = left_out[kind->second];
                ++volumes;
                tris += placed_triangles(parts, child_part, c.object_id, depth + 1);
                continue;
            }
            Rgb8 child_base = base;
            if (const auto e = extruders.part.find({assembly, c.object_id}); e != extruders.part.end())
                child_base = colour_for_extruder(palette, e->second);
            emit(child_part, c.object_id, compose_transform(t, c.transform), child_base, assembly, depth + 1);
        }
    }
};

// What the build walk of the parsed parts would place, before anything is built.
PackageOutline outline_of(const std::map<std::string, ModelPart>& parts) {
    PackageOutline out;
    for (const auto& [name, part] : parts) {
        PartOutline& p = out[name];
        p.object_order = part.object_order;
        for (const auto& [id, object] : part.objects) {
            ObjectOutline& o = p.objects[id];
            o.has_mesh = object.has_mesh;
            o.triangles = object.mesh.triangle_count();
            o.vertices = object.mesh.vertex_count();
            o.paint_bytes = object.mesh.paint.size();
            for (const Component& c : object.components) o.components.push_back({c.path, c.object_id, c.transform});
        }
        for (const BuildItem& item : part.build) p.build.push_back({item.object_id, item.transform});
    }
    return out;
}

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e9);
    return text;
}

// Refuses a build that needs more memory than the budget (by default half of what this
// process may use).
void check_memory(const Package& pkg, const Placements& placed, const ImportOptions& o) {
    std::optional<std::uint64_t> budget = o.memory_budget_bytes;
    if (!budget)
        if (const auto usable = core::usable_memory_bytes()) budget = *usable / 2;
    const std::uint64_t need = placed.memory_bytes();
    if (!budget || need <= *budget) return;
    pkg.fail("the package places " + std::to_string(placed.triangles) + " triangles in " +
             std::to_string(placed.meshes) + " meshes, which need about " + gigabytes(need) +
             " GB of memory to import; no more than " + gigabytes(*budget) + " GB can be used here");
}

// ---------- output ----------

void check_cancel(const paint::CancelProbe& cancel) {
    if (cancel && cancel()) throw paint::ConversionCancelled();
}

void report(const paint::ProgressCallback& cb, double f) {
    if (!cb) return;
    try {
        cb(std::clamp(f, 0.0, 1.0));
    } catch (...) {  // a failing progress report never stops the import
    }
}

std::string ply_header(std::size_t nv, std::size_t nf) {
    return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(nv) +
           "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
           "property uchar blue\nelement face " +
           std::to_string(nf) + "\nproperty list uchar int vertex_indices\nend_header\n";
}

// points: 3 doubles per vertex; faces: 3 indices per face (empty: a soup 0, 1, 2, ...).
void write_ply(core::TemporaryFile& file, const std::vector<double>& points, const std::vector<Rgb8>& colours,
               const std::vector<std::uint32_t>& faces, const paint::CancelProbe* cancel) {
    const std::size_t nv = colours.size();
    const std::size_t nf = faces.empty() ? nv / 3 : faces.size() / 3;
    file.write(ply_header(nv, nf));
    std::vector<char> block(std::min<std::size_t>(kPlySlice, std::max<std::size_t>(nv * 15, nf * 13) + 15));
    std::size_t used = 0;
    for (std::size_t i = 0; i < nv; ++i) {
        char* rec = block.data() + used;
        for (int k = 0; k < 3; ++k) {
            const float f = static_cast<float>(points[3 * i + static_cast<std::size_t>(k)]);
            std::memcpy(rec + 4 * k, &f, 4);
        }
        std::memcpy(rec + 12, colours[i].data(), 3);
        used += 15;
        if (used + 15 > block.size()) {
            if (cancel) check_cancel(*cancel);
            file.write(block.data(), used);
            used = 0;
        }
    }
    if (cancel) check_cancel(*cancel);
    for (std::size_t f = 0; f < nf; ++f) {
        if (used + 13 > block.size()) {
            file.write(block.data(), used);
            used = 0;
        }
        char* rec = block.data() + used;
        rec[0] = 3;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t idx = faces.empty() ? static_cast<std::uint32_t>(3 * f + static_cast<std::size_t>(k))
                                                    : faces[3 * f + static_cast<std::size_t>(k)];
            std::memcpy(rec + 1 + 4 * k, &idx, 4);
        }
        used += 13;
    }
    file.write(block.data(), used);
}

// A soup of one coloured corner per face corner, in face order, from an indexed mesh.
void write_soup_ply(core::TemporaryFile& file, const std::vector<double>& verts, const std::vector<std::int32_t>& faces,
                    const std::vector<Rgb8>& face_colours, const paint::CancelProbe& cancel) {
    const std::size_t nf = face_colours.size();
    file.write(ply_header(3 * nf, nf));
    constexpr std::size_t kFacesPerBlock = 1 << 16;
    std::vector<char> block(kFacesPerBlock * 45);
    for (std::size_t first = 0; first < nf; first += kFacesPerBlock) {
        check_cancel(cancel);
        const std::size_t last = std::min(nf, first + kFacesPerBlock);
        char* rec = block.data();
        for (std::size_t f = first; f < last; ++f)
            for (std::size_t k = 0; k < 3; ++k, rec += 15) {
                const double* q = verts.data() + 3 * static_cast<std::size_t>(faces[3 * f + k]);
                const float xyz[3] = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])};
                std::memcpy(rec, xyz, 12);
                std::memcpy(rec + 12, face_colours[f].data(), 3);
            }
        file.write(block.data(), static_cast<std::size_t>(rec - block.data()));
    }
    for (std::size_t first = 0; first < nf; first += kFacesPerBlock) {
        const std::size_t last = std::min(nf, first + kFacesPerBlock);
        char* rec = block.data();
        for (std::size_t f = first; f < last; ++f, rec += 13) {
            rec[0] = 3;
            const auto c = static_cast<std::uint32_t>(3 * f);
            const std::uint32_t idx[3] = {c, c + 1, c + 2};
            std::memcpy(rec + 1, idx, 12);
        }
        file.write(block.data(), static_cast<std::size_t>(rec - block.data()));
    }
}

}  // namespace

// ---------- public helpers ----------

std::optional<double> unit_to_mm(std::string_view unit) {
    if (unit == "micron") return 0.001;
    if (unit == "millimeter") return 1.0;
    if (unit == "centimeter") return 10.0;
    if (unit == "inch") return 25.4;
    if (unit == "foot") return 304.8;
    if (unit == "meter") return 1000.0;
    return std::nullopt;
}

std::string norm_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(path);
}

std::optional<Transform> parse_transform(std::string_view text, double unit_mm) {
    Transform t{};
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size()) break;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        const auto v = to_double(text.substr(i, j - i));
        if (!v || n >= 12) return std::nullopt;
        t[n++] = *v;
        i = j;
    }
    if (n != 12) return std::nullopt;
    for (std::size_t k = 9; k < 12; ++k) t[k] *= unit_mm;
    return t;
}

std::array<double, 3> apply_transform(const std::optional<Transform>& t, const std::array<double, 3>& p) {
    if (!t) return p;
    const Transform& m = *t;
    std::array<double, 3> out;
    for (std::size_t c = 0; c < 3; ++c) {
        const double a = p[0] * m[c];
        const double b = p[1] * m[3 + c];
        const double d = p[2] * m[6 + c];
        out[c] = a + b + d + m[9 + c];
    }
    return out;
}

std::optional<Transform> compose_transform(const std::optional<Transform>& outer,
                                           const std::optional<Transform>& inner) {
    if (!outer && !inner) return std::nullopt;
    if (!outer) return inner;
    if (!inner) return outer;
    auto both = [&](const std::array<double, 3>& p) { return apply_transform(outer, apply_transform(inner, p)); };
    const auto o = both({0, 0, 0});
    const auto a = both({1, 0, 0});
    const auto b = both({0, 1, 0});
    const auto c = both({0, 0, 1});
    Transform t;
    for (std::size_t k = 0; k < 3; ++k) {
        t[k] = a[k] - o[k];
        t[3 + k] = b[k] - o[k];
        t[6 + k] = c[k] - o[k];
        t[9 + k] = o[k];
    }
    return t;
}

bool has_painted_colors(const fs::path& package) {
    try {
        const Package pkg(package);
        for (const Entry& e : pkg.entries()) {
            if (!e.name.ends_with(".model")) continue;
            auto f = pkg.open(e);
            std::string carry;
            std::vector<char> buf(std::size_t{1} << 20);
            std::uint64_t total = 0;
            for (;;) {
                const zip_int64_t got = zip_fread(f.get(), buf.data(), buf.size());
                if (got <= 0) break;
                total += static_cast<std::uint64_t>(got);
                if (total > e.size) break;
                std::string window = carry + std::string(buf.data(), static_cast<std::size_t>(got));
                if (window.find("paint_color") != std::string::npos ||
                    window.find("mmu_segmentation") != std::string::npos)
                    return true;
                carry = window.substr(window.size() > 16 ? window.size() - 16 : 0);
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    return false;
}

void convert_3mf_to_ply_colored(const fs::path& input, const fs::path& output, const ImportOptions& o) {
    const Package pkg(input);
    const std::vector<Rgb8> palette = read_palette(pkg);

    std::map<std::string, ModelPart> parts;
    std::string first_failure;
    for (const Entry& e : pkg.entries()) {
        if (!e.name.ends_with(".model")) continue;
        check_cancel(o.should_cancel);
        try {
            parts.emplace(norm_path(e.name), parse_model(pkg, e, o.should_cancel));
        } catch (const ThreeMfError& error) {
            logger().warning("model part skipped: ", error.what());
            if (first_failure.empty()) first_failure = error.reason();
        }
    }
    if (parts.empty()) pkg.fail("No .model file in 3MF ZIP" + (first_failure.empty() ? "" : ": " + first_failure));
    std::map<std::string, std::uint64_t> part_sizes;
    for (const auto& [name, part] : parts) part_sizes[name] = part.declared_size;
    const std::string root_name = find_root(pkg, part_sizes);
    const ModelPart& root = parts.at(root_name);
    const Extruders extruders = read_extruders(pkg);

    // Every item must name an object of the root part; what the build places is counted and
    // bounded before anything is built.
    for (const BuildItem& item : root.build)
        if (!root.objects.count(item.object_id))
            pkg.fail("a build item names object '" + item.object_id + "', which the model does not define");
    std::optional<std::set<std::string>> filter;
    if (o.plate_object_ids) filter.emplace(o.plate_object_ids->begin(), o.plate_object_ids->end());
    check_memory(pkg, count_placements(outline_of(parts), root_name, filter, input), o);

    // Build walk.
    Walk walk{pkg, parts, palette, extruders, {}, 0, {}};
    bool emitted = false;
    for (const BuildItem& item : root.build) {
        if (filter && !filter->count(item.object_id)) continue;
        emitted = true;
        const auto ext = extruders.object.find(item.object_id);
        const Rgb8 base = colour_for_extruder(palette, ext == extruders.object.end() ? 1 : ext->second);
        walk.emit(root_name, item.object_id, item.transform, base, item.object_id, 0);
    }
    if (!emitted) {
        for (const std::string& id : root.object_order) {
            const Object& obj = root.objects.at(id);
            if (!obj.has_mesh) continue;
            Pending p{&obj.mesh, std::nullopt, palette[0], {}, {}};
            if (const auto v = extruders.volumes.find(id); v != extruders.volumes.end()) p.volumes = v->second;
            if (const auto v = extruders.skipped_ranges.find(id); v != extruders.skipped_ranges.end()) p.skipped = v->second;
            walk.out.push_back(std::move(p));
        }
    }
    std::vector<Pending>& pending = walk.out;
    LeftOut& left_out = walk.left_out;
    std::set<std::string> unshown;
    for (const auto& [name, part] : parts) unshown.insert(part.unshown.begin(), part.unshown.end());
    if (!unshown.empty()) {
        std::string kinds;
        for (const auto& k : unshown) kinds += (kinds.empty() ? "" : ", ") + k;
        logger().warning(input.string(), ": the colours of its ", kinds,
                         " are not shown: the triangles that use them take the colour of their part");
    }

    // Per vertex colours of the first colour group: an indexed PLY of the placed meshes.
    const bool colour_group = root.colour_group && !root.colour_group->empty();

    // Colour target from the local extents.
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    std::uint64_t total_tris = 0;
    for (const Pending& p : pending) {
        check_cancel(o.should_cancel);
        const MeshData& m = *p.mesh;
        for (std::size_t i = 0; i < m.v.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], m.v[i]);
            hi[i % 3] = std::max(hi[i % 3], m.v[i]);
        }
        total_tris += m.triangle_count();
    }
    const double model_size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 0.0});
    const std::optional<double> target = model_size > 0 && o.detail_divisor > 0
                                             ? std::optional<double>(model_size / o.detail_divisor)
                                             : std::nullopt;
    const double total = static_cast<double>(std::max<std::uint64_t>(total_tris, 1));
    const bool table_mode = o.paint_table_dir.has_value() && !colour_group;

    std::vector<double> points;  // output corners (soup) or vertices (indexed)
    std::vector<Rgb8> colours;
    std::vector<std::uint32_t> faces;  // indexed output only
    std::vector<double> table_verts;
    std::vector<std::int32_t> table_faces;
    std::vector<std::int64_t> table_offsets{0};
    std::vector<std::uint8_t> table_paint;
    std::vector<std::array<std::uint8_t, 3>> table_base;
    std::vector<Rgb8> face_colours;  // table mode: one per table row
    std::uint64_t dropped = 0;
    double done = 0;
    if (table_mode || colour_group) {
        const auto n = static_cast<std::size_t>(total_tris);
        if (table_mode) {
            table_faces.reserve(3 * n);
            table_offsets.reserve(n + 1);
            table_base.reserve(n);
            face_colours.reserve(n);
        }
    }

    for (const Pending& p : pending) {
        const MeshData& m = *p.mesh;
        if (!m.has_vertices || !m.has_triangles) continue;
        const std::size_t nv = m.vertex_count();
        const std::size_t nt = m.triangle_count();
        auto volumes = p.volumes;
        std::sort(volumes.begin(), volumes.end());
        for (const SkippedRange& r : p.skipped) ++left_out[r.kind].first;
        const auto skipped_kind = [&](std::size_t t) -> const std::string* {
            for (const SkippedRange& r : p.skipped)
                if (r.first <= static_cast<std::int64_t>(t) && static_cast<std::int64_t>(t) <= r.last) return &r.kind;
            return nullptr;
        };
        std::vector<std::size_t> kept;
        std::vector<Rgb8> bases;
        for (std::size_t t = 0; t < nt; ++t) {
            if (t % 65536 == 0) {
                check_cancel(o.should_cancel);
                if (table_mode) report(o.progress, (done + 0.3 * static_cast<double>(t)) / total);
            }
            bool ok = true;
            for (int k = 0; k < 3; ++k) {
                const std::int32_t v = m.tri[3 * t + static_cast<std::size_t>(k)];
                if (v < 0 || static_cast<std::size_t>(v) >= nv) ok = false;
            }
            if (!ok) {
                ++dropped;
                continue;
            }
            if (!p.skipped.empty())
                if (const std::string* kind = skipped_kind(t)) {
                    ++left_out[*kind].second;
                    continue;
                }
            Rgb8 base = p.base;
            const auto ti = static_cast<std::int64_t>(t);
            for (auto it = volumes.rbegin(); it != volumes.rend(); ++it)
                if ((*it)[0] <= ti) {
                    if (ti <= (*it)[1]) base = colour_for_extruder(palette, static_cast<int>((*it)[2]));
                    break;
                }
            kept.push_back(t);
            bases.push_back(base);
        }
        auto local = [&](std::int32_t v) {
            const auto i = static_cast<std::size_t>(v);
            return Point3{m.v[3 * i], m.v[3 * i + 1], m.v[3 * i + 2]};
        };
        const double n = static_cast<double>(nt);

        if (colour_group) {
            const auto& group = *root.colour_group;
            const auto first = static_cast<std::uint32_t>(colours.size());
            std::vector<Rgb8> vc(nv, palette[0]);
            for (std::size_t t : kept)
                for (std::size_t k = 0; k < 3; ++k) {
                    // Without p2 and p3, p1 colours the whole triangle.
                    std::int32_t pi = m.prop[3 * t + k];
                    if (pi < 0 && k > 0 && m.prop[3 * t + 1] < 0 && m.prop[3 * t + 2] < 0) pi = m.prop[3 * t];
                    if (pi >= 0 && static_cast<std::size_t>(pi) < group.size())
                        vc[static_cast<std::size_t>(m.tri[3 * t + k])] = group[static_cast<std::size_t>(pi)];
                }
            for (std::size_t i = 0; i < nv; ++i) {
                const auto q = apply_transform(p.transform, local(static_cast<std::int32_t>(i)));
                points.insert(points.end(), q.begin(), q.end());
                colours.push_back(vc[i]);
            }
            for (std::size_t t : kept)
                for (std::size_t k = 0; k < 3; ++k) faces.push_back(first + static_cast<std::uint32_t>(m.tri[3 * t + k]));
        } else if (table_mode) {
            const auto shift = static_cast<std::int32_t>(table_verts.size() / 3);
            table_verts.resize(table_verts.size() + 3 * nv);
            double* placed = table_verts.data() + 3 * static_cast<std::size_t>(shift);
            for (std::size_t i = 0; i < nv; ++i) {
                const auto q = apply_transform(p.transform, local(static_cast<std::int32_t>(i)));
                std::copy(q.begin(), q.end(), placed + 3 * i);
            }
            // The helper when present; the own loop below gives the same states.
            std::optional<std::vector<std::int32_t>> helper;
            const bool any_paint =
                std::any_of(kept.begin(), kept.end(), [&](std::size_t t) { return !m.paint_of(t).empty(); });
            if (any_paint && paint::compute_color_exe()) {
                Eigen::MatrixX3d lv(static_cast<Eigen::Index>(nv), 3);
                for (std::size_t i = 0; i < nv; ++i)
                    for (std::size_t k = 0; k < 3; ++k)
                        lv(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = m.v[3 * i + k];
                Eigen::MatrixX3i lf(static_cast<Eigen::Index>(kept.size()), 3);
                std::vector<std::string_view> texts;
                texts.reserve(kept.size());
                for (std::size_t k = 0; k < kept.size(); ++k) {
                    for (std::size_t j = 0; j < 3; ++j)
                        lf(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = m.tri[3 * kept[k] + j];
                    texts.push_back(m.paint_of(kept[k]));
                }
                helper = paint::dominant_states_via_exe(lv, lf, texts, palette, target.value_or(0.0), o.progress,
                                                        (done + 0.3 * n) / total, 0.6 * n / total, o.should_cancel);
                if (!helper)
                    logger().warning("compute_color unavailable: the dominant colours are decoded in-process");
            }
            std::vector<std::int32_t> states;
            if (helper) {
                states = std::move(*helper);
            } else {
                // Faces decode on their own: on every core, progress told by the first range.
                states.assign(kept.size(), 0);
                core::parallel_ranges(kept.size(), 4096, [&](std::size_t begin, std::size_t end, unsigned worker) {
                    for (std::size_t k = begin; k < end; ++k) {
                        if ((k - begin) % 2048 == 0) {
                            check_cancel(o.should_cancel);
                            if (worker == 0)
                                report(o.progress, (done + 0.3 * n + 0.6 * n * static_cast<double>(k - begin) /
                                                                      static_cast<double>(end - begin)) /
                                                       total);
                        }
                        const std::size_t t = kept[k];
                        try {
                            states[k] = paint::dominant_paint_state(m.paint_of(t), local(m.tri[3 * t]),
                                                                    local(m.tri[3 * t + 1]), local(m.tri[3 * t + 2]),
                                                                    target);
                        } catch (const std::invalid_argument&) {
                            states[k] = 0;
                        }
                    }
                });
            }
            for (std::size_t k = 0; k < kept.size(); ++k) {
                const std::size_t t = kept[k];
                const std::string_view text = m.paint_of(t);
                const int state = states[k];
                face_colours.push_back(state >= 1 ? colour_for_extruder(palette, state) : bases[k]);
                for (std::size_t j = 0; j < 3; ++j) table_faces.push_back(shift + m.tri[3 * t + j]);
                table_paint.insert(table_paint.end(), text.begin(), text.end());
                table_offsets.push_back(static_cast<std::int64_t>(table_paint.size()));
                table_base.push_back(bases[k]);
            }
        } else {
            // Groups of one base colour, in order of first appearance, decoded on their own.
            std::vector<Rgb8> group_colours;
            std::vector<std::vector<std::size_t>> groups;
            for (std::size_t k = 0; k < kept.size(); ++k) {
                auto it = std::find(group_colours.begin(), group_colours.end(), bases[k]);
                if (it == group_colours.end()) {
                    group_colours.push_back(bases[k]);
                    groups.emplace_back();
                    it = group_colours.end() - 1;
                }
                groups[static_cast<std::size_t>(it - group_colours.begin())].push_back(k);
            }
            Eigen::MatrixX3d verts(static_cast<Eigen::Index>(nv), 3);
            for (std::size_t i = 0; i < nv; ++i)
                for (std::size_t k = 0; k < 3; ++k) verts(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = m.v[3 * i + k];
            for (std::size_t g = 0; g < groups.size(); ++g) {
                std::vector<paint::PaintedTriangle> tris;
                tris.reserve(groups[g].size());
                for (std::size_t k : groups[g]) {
                    const std::size_t t = kept[k];
                    tris.push_back({{m.tri[3 * t], m.tri[3 * t + 1], m.tri[3 * t + 2]}, m.paint_of(t)});
                }
                paint::ConformingOptions co;
                co.target_mm = target;
                co.should_cancel = o.should_cancel;
                if (groups.size() == 1) {
                    co.progress = o.progress;
                    co.prog_base = done / total;
                    co.prog_span = n / total;
                }
                const auto leaves = paint::conforming_leaves(
                    verts, tris, [&](int s) { return colour_for_extruder(palette, s); }, group_colours[g], co);
                for (const auto& leaf : leaves)
                    for (const Point3& q : leaf.pts) {
                        const auto w = apply_transform(p.transform, q);
                        points.insert(points.end(), w.begin(), w.end());
                        colours.push_back(leaf.rgb);
                    }
            }
        }
        check_cancel(o.should_cancel);
        done += n;
        report(o.progress, done / total);
    }
    if (dropped > 0) logger().warning(input.string(), ": ", dropped, " triangles name missing vertices and were dropped");
    for (const auto& [kind, counts] : left_out)
        logger().warning(input.string(), ": left out of the body, as slicer settings and not material: ", counts.first,
                         " ", kind, counts.first == 1 ? "" : "s", " (", counts.second, " triangles)");
    if (table_mode ? face_colours.empty() : colours.empty()) pkg.fail("the package holds no triangle to import");
    report(o.progress, 1.0);

    // Centre on the origin, then resize to the target. In table mode the corners are the
    // table's vertices that faces name.
    double blo[3] = {INFINITY, INFINITY, INFINITY}, bhi[3] = {-INFINITY, -INFINITY, -INFINITY};
    auto grow = [&](const double* q) {
        for (int k = 0; k < 3; ++k) {
            blo[k] = std::min(blo[k], q[k]);
            bhi[k] = std::max(bhi[k], q[k]);
        }
    };
    if (table_mode) {
        for (const std::int32_t v : table_faces) grow(table_verts.data() + 3 * static_cast<std::size_t>(v));
    } else {
        for (std::size_t i = 0; i + 2 < points.size(); i += 3) grow(points.data() + i);
    }
    const double extent = std::max({bhi[0] - blo[0], bhi[1] - blo[1], bhi[2] - blo[2]});
    const double factor = o.target_height_mm && *o.target_height_mm > 0 && extent > 0 ? *o.target_height_mm / extent : 1.0;
    double centre[3];
    for (int k = 0; k < 3; ++k) centre[k] = o.keep_placement ? 0.0 : (blo[k] + bhi[k]) * 0.5;
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = (points[i] - centre[i % 3]) * factor;
    for (std::size_t i = 0; i < table_verts.size(); ++i) table_verts[i] = (table_verts[i] - centre[i % 3]) * factor;

    if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
    if (!table_mode) {
        core::TemporaryFile ply(output);
        write_ply(ply, points, colours, faces, nullptr);
        ply.commit();
        return;
    }

    // The table is deflated while the PLY is written; both land only once both are whole.
    fs::create_directories(paint::paint_dir(*o.paint_table_dir));
    core::TemporaryFile table(paint::table_path(*o.paint_table_dir));
    std::vector<std::array<std::uint8_t, 3>> pal(palette.begin(), palette.end());
    auto table_done = std::async(std::launch::async, [&] {
        paint::write_paint_table_into(table, {table_verts, table_faces, table_offsets, table_paint}, table_base, pal);
    });
    core::TemporaryFile ply(output);
    try {
        write_soup_ply(ply, table_verts, table_faces, face_colours, o.should_cancel);
    } catch (...) {
        table_done.wait();
        throw;
    }
    table_done.get();
    check_cancel(o.should_cancel);
    ply.commit();
    table.commit();
    paint::write_sidecar(output, std::nullopt, table_base.size());
}

double linear_scale(const std::optional<Transform>& t) {
    if (!t) return 1.0;
    double sum = 0;
    for (std::size_t r = 0; r < 3; ++r)
        sum += std::sqrt((*t)[3 * r] * (*t)[3 * r] + (*t)[3 * r + 1] * (*t)[3 * r + 1] + (*t)[3 * r + 2] * (*t)[3 * r + 2]);
    return sum / 3.0;
}

std::vector<Plate> list_3mf_plates(const fs::path& package) {
    std::vector<Plate> plates;
    try {
        const Package pkg(package);
        const Entry* settings = pkg.find("Metadata/model_settings.config");
        if (!settings) return {};
        struct Open {
            std::map<std::string, std::string> meta;
            std::vector<std::string> ids;
        };
        std::vector<Open> raw;
        std::vector<std::string> stack;
        walk_xml(
            pkg, *settings, nullptr,
            [&](xmlTextReaderPtr r, std::string_view local, std::string_view) {
                const std::string parent = stack.empty() ? "" : stack.back();
                stack.emplace_back(local);
                if (local == "plate") raw.emplace_back();
                if (local != "metadata" || raw.empty()) return;
                const Attrs a = read_attrs(r);
                const std::string key(a.get("key").value_or(""));
                const std::string value(a.get("value").value_or(""));
                if (parent == "plate") raw.back().meta[key] = value;
                if (parent == "model_instance" && key == "object_id" && !value.empty()) raw.back().ids.push_back(value);
            },
            [&](std::string_view) {
                if (!stack.empty()) stack.pop_back();
            });
        for (Open& p : raw) {
            if (p.ids.empty()) continue;
            Plate plate;
            plate.plater_id = p.meta.count("plater_id") ? p.meta["plater_id"] : "";
            const std::string name = p.meta.count("plater_name") ? p.meta["plater_name"] : "";
            plate.name = !name.empty() ? name : "Plate " + (p.meta.count("plater_id") ? p.meta["plater_id"] : "?");
            plate.object_ids = std::move(p.ids);
            if (p.meta.count("thumbnail_file")) plate.thumbnail = pkg.read_small(norm_path(p.meta["thumbnail_file"]));
            plates.push_back(std::move(plate));
        }
    } catch (const std::exception& error) {
        logger().info("no plates read from ", package.string(), ": ", error.what());
        return {};
    }
    return plates;
}

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The value of attribute name (its local name: "p:path" answers "path") in one tag's text;
// none when absent or unquoted.
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name) {
    for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        if (at == 0 || !(is_space(tag[at - 1]) || tag[at - 1] == ':')) continue;
        std::size_t j = at + name.size();
        while (j < tag.size() && is_space(tag[j])) ++j;
        if (j >= tag.size() || tag[j] != '=') continue;
        ++j;
        while (j < tag.size() && is_space(tag[j])) ++j;
        if (j >= tag.size() || (tag[j] != '"' && tag[j] != '\'')) continue;
        const std::size_t end = tag.find(tag[j], j + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return tag.substr(j + 1, end - j - 1);
    }
    return std::nullopt;
}

// Whether tag opens element name: "<name" then white space, "/" or the end of the tag.
bool opens(std::string_view tag, std::string_view name) {
    if (!tag.starts_with(name)) return false;
    return tag.size() == name.size() || is_space(tag[name.size()]) || tag[name.size()] == '/';
}

// Scans one element's attributes x, y, z in any order; false when one is missing.
bool scan_vertex(std::string_view tag, double xyz[3]) {
    int found = 0;
    for (const char c : {'x', 'y', 'z'}) {
        const auto text = tag_attr(tag, std::string_view(&c, 1));
        if (!text) return false;
        const auto v = to_double(*text);
        if (!v) return false;
        xyz[c - 'x'] = *v;
        found |= 1 << (c - 'x');
    }
    return found == 7;
}

// One model part read as text: its objects, their meshes summed up, components and build.
struct PartScan {
    PartOutline outline;
    double unit = 1.0;
    bool unit_known = false;
    ObjectOutline* object = nullptr;
    bool in_build = false;

    void tag(std::string_view t, double lo[3], double hi[3], bool& any, std::uint64_t& count) {
        if (!unit_known && opens(t, "<model")) {
            unit_known = true;
            if (const auto u = tag_attr(t, "unit"))
                if (const auto mm = unit_to_mm(*u)) unit = *mm;
        } else if (opens(t, "<vertex")) {
            double xyz[3];
            if (!scan_vertex(t, xyz)) return;
            any = true;
            for (int k = 0; k < 3; ++k) {
                const double v = xyz[k] * unit;
                lo[k] = std::min(lo[k], v);
                hi[k] = std::max(hi[k], v);
                if (object) {
                    object->lo[static_cast<std::size_t>(k)] = std::min(object->lo[static_cast<std::size_t>(k)], v);
                    object->hi[static_cast<std::size_t>(k)] = std::max(object->hi[static_cast<std::size_t>(k)], v);
                }
            }
            if (object) ++object->vertices;
        } else if (opens(t, "<triangle")) {
            ++count;
            if (object) ++object->triangles;
        } else if (opens(t, "<object")) {
            const std::string id(tag_attr(t, "id").value_or(""));
            object = nullptr;
            if (id.empty() || t.ends_with("/") || outline.objects.count(id)) return;
            object = &outline.objects[id];
            outline.object_order.push_back(id);
        } else if (opens(t, "</object")) {
            object = nullptr;
        } else if (opens(t, "<mesh")) {
            if (object) object->has_mesh = true;
        } else if (opens(t, "<component")) {
            if (!object) return;
            ObjectOutline::Child c;
            c.object_id = std::string(tag_attr(t, "objectid").value_or(""));
            if (const auto path = tag_attr(t, "path")) c.part = norm_path(*path);
            c.transform = parse_transform(tag_attr(t, "transform").value_or(""), unit);
            object->components.push_back(std::move(c));
        } else if (opens(t, "<build")) {
            in_build = !t.ends_with("/");
        } else if (opens(t, "</build")) {
            in_build = false;
        } else if (in_build && opens(t, "<item")) {
            outline.build.push_back({std::string(tag_attr(t, "objectid").value_or("")),
                                     parse_transform(tag_attr(t, "transform").value_or(""), unit)});
        }
    }
};

}  // namespace

std::optional<std::array<double, 3>> estimate_3mf_dims(const fs::path& package, const ScanProgress& progress,
                                                       std::uint64_t* triangles,
                                                       const std::optional<std::vector<std::string>>& plate_object_ids) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool any = false;
    std::uint64_t count = 0;
    PackageOutline outline;
    std::map<std::string, std::uint64_t> part_sizes;
    std::optional<Package> pkg;
    try {
        pkg.emplace(package);
        std::uint64_t total = 0, done = 0, mark = 0;
        for (const Entry& e : pkg->entries())
            if (e.name.ends_with(".model")) total += e.size;
        auto tick = [&]() {
            if (!progress || done < mark) return true;
            mark = done + 1000000;
            const int pct = total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(done * 100 / total, 100));
            return progress(pct);
        };
        for (const Entry& e : pkg->entries()) {
            if (!e.name.ends_with(".model")) continue;
            const std::string name = norm_path(e.name);
            if (part_sizes.count(name)) continue;
            part_sizes[name] = e.size;
            PartScan scan;
            auto f = pkg->open(e);
            std::string buf;
            std::vector<char> chunk(std::size_t{1} << 20);
            std::uint64_t read = 0;
            for (;;) {
                const zip_int64_t got = zip_fread(f.get(), chunk.data(), chunk.size());
                if (got <= 0) break;
                read += static_cast<std::uint64_t>(got);
                if (read > e.size) break;
                buf.append(chunk.data(), static_cast<std::size_t>(got));
                // Whole tags only: keep what follows the last '<' for the next block.
                const std::size_t cut = buf.rfind('<');
                const std::size_t limit = cut == std::string::npos ? buf.size() : cut;
                std::size_t pos = 0;
                while ((pos = buf.find('<', pos)) != std::string::npos && pos < limit) {
                    const std::size_t end = buf.find('>', pos);
                    if (end == std::string::npos) break;
                    scan.tag(std::string_view(buf.data() + pos, end - pos), lo, hi, any, count);
                    pos = end + 1;
                }
                buf.erase(0, std::min(pos, limit));
                done += static_cast<std::uint64_t>(got);
                if (!tick()) return std::nullopt;
            }
            outline[name] = std::move(scan.outline);
        }
    } catch (const std::exception& error) {
        logger().info("size scan of ", package.string(), " ended early: ", error.what());
    }
    // What the build places, as the conversion will walk it.
    std::optional<std::array<double, 6>> placed_box;
    if (pkg && !part_sizes.empty()) {
        try {
            std::optional<std::set<std::string>> filter;
            if (plate_object_ids) filter.emplace(plate_object_ids->begin(), plate_object_ids->end());
            const Placements placed = count_placements(outline, find_root(*pkg, part_sizes), filter, package, false);
            count = placed.triangles;
            placed_box = placed.box;
        } catch (const std::exception& error) {
            logger().info("placements of ", package.string(), " not counted: ", error.what());
        }
    }
    if (triangles) *triangles = count;
    if (placed_box) {
        const auto& b = *placed_box;
        return std::array<double, 3>{b[3] - b[0], b[4] - b[1], b[5] - b[2]};
    }
    if (!any) return std::nullopt;
    return std::array<double, 3>{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
}

std::vector<std::string> copy_source_settings(const fs::path& package, const fs::path& folder) {
    const Package pkg(package);
    std::vector<std::string> written;
    for (const char* name : {"project_settings.config", "Slic3r_PE.config"}) {
        const auto bytes = pkg.read_small(std::string("Metadata/") + name);
        if (!bytes) continue;
        fs::create_directories(folder);
        core::write_file_atomically(folder / name, [&](std::ostream& out) { out << *bytes; });
        written.emplace_back(name);
    }
    return written;
}

}  // namespace morcela::threemf
