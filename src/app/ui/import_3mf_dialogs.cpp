/*
 * Runs two modal dialogs that live on the stack, so each call blocks until the user answers and
 * the child widgets go away with the dialog. One returns the index of the picked plate, the other
 * whether the shown size was confirmed. No state is kept between calls, and in both the Cancel
 * button ends in reject, which the caller sees as none or false.
 */
#include "ui/import_3mf_dialogs.hpp"

#include "widgets/translation.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QVBoxLayout>

namespace morcela::ui {

// Rows are appended in the order of plates and the list is not sorted, so row k stands for
// plates[k] and the row can be returned as the index. Sorting or filtering the list would break
// that.
std::optional<std::size_t> _choose_plate(QWidget* parent, const std::vector<io::Plate>& plates) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("plateChooser"));
    dialog.setWindowTitle(morcela::widgets::translated("3mf plate dialog title", "Select a plate to import"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(morcela::widgets::translated("3mf plate dialog", "This 3MF contains several plates. Choose the one to import:"));
    text->setWordWrap(true);
    layout->addWidget(text);

    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("plateList"));
    list->setViewMode(QListView::IconMode);
    list->setIconSize(QSize(180, 180));
    list->setResizeMode(QListView::Adjust);
    list->setMovement(QListView::Static);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSpacing(10);
    list->setWordWrap(true);
    for (const io::Plate& plate : plates) {
        auto* item = new QListWidgetItem(QString::fromStdString(plate.name), list);
        item->setTextAlignment(Qt::AlignHCenter | Qt::AlignBottom);
        QPixmap picture;
        // Bytes that do not decode make loadFromData return false; the plate then stays in the
        // list by name alone.
        if (plate.thumbnail &&
            picture.loadFromData(reinterpret_cast<const uchar*>(plate.thumbnail->data()),
                                 static_cast<uint>(plate.thumbnail->size())))
            item->setIcon(QIcon(picture));
    }
    // An empty list keeps row -1, which the range check after exec() turns into none.
    if (list->count() > 0) list->setCurrentRow(0);
    layout->addWidget(list);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.resize(620, 460);

    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const int row = list->currentRow();
    // The sign is tested before the cast, since -1 as a size_t would be huge. Qt keeps the current
    // row apart from the selection, so a row can be current with nothing selected; that counts as
    // no choice.
    if (row < 0 || static_cast<std::size_t>(row) >= plates.size() || list->selectedItems().isEmpty())
        return std::nullopt;
    return static_cast<std::size_t>(row);
}

bool _show_3mf_dims(QWidget* parent, const std::array<double, 3>& dims) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("threemfDims"));
    dialog.setWindowTitle(morcela::widgets::translated("dialog title", "3MF Import"));
    dialog.setMinimumWidth(360);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(morcela::widgets::translated(
        "import dialog", "This model will be imported at its real size. You can rescale it at any time with the Scale tool."));
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* form = new QFormLayout;
    const char* axes[] = {"X :", "Y :", "Z :"};
    for (std::size_t k = 0; k < 3; ++k) {
        auto* value = new QLabel(QString::number(dims[k], 'f', 2) + QStringLiteral(" mm"));
        // The letter is counted up from 'X': k = 1 gives 'Y', so that label is named dimY.
        value->setObjectName(QStringLiteral("dim%1").arg(QChar('X' + static_cast<int>(k))));
        form->addRow(QString::fromLatin1(axes[k]), value);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace morcela::ui
