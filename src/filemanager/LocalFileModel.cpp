/*
 * Rewrites the cell text of the size and date columns of a local directory listing and leaves the
 * other columns to QFileSystemModel.
 */
#include "filemanager/LocalFileModel.h"

#include <QDateTime>
#include <QLocale>

#include "common/Formatting.h"

namespace {

// QFileSystemModel numbers its columns name 0, size 1, type 2, date 3.
constexpr int kSizeColumn = 1;
constexpr int kDateColumn = 3;

}  // namespace

LocalFileModel::LocalFileModel(QObject* parent) : QFileSystemModel(parent) {}

QVariant LocalFileModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return QFileSystemModel::data(index, role);
    if (role == Qt::TextAlignmentRole && index.column() == kSizeColumn)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return QFileSystemModel::data(index, role);
    // A folder gets an empty size cell; a file's byte count goes through FormatByteSize.
    if (index.column() == kSizeColumn)
        return isDir(index) ? QString()
                            : QString::fromStdString(FormatByteSize(static_cast<uint64_t>(size(index))));
    if (index.column() == kDateColumn) {
        const QDateTime modified = lastModified(index);
        return modified.isValid() ? QLocale().toString(modified, QStringLiteral("dd MMM yyyy hh:mm:ss"))
                                  : QString();
    }
    return QFileSystemModel::data(index, role);
}
