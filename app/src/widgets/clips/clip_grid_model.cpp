/*
 * Presents clips to a view as one flat list, either plain or grouped under event headers. Each row
 * stores an index into the event list and one into the clip list, with -1 for none, so clips are
 * not copied per row. Both setters build such rows and hand them to replace(), which resets the
 * model if the rows differ in shape and otherwise signals only the rows whose facts changed.
 * Thumbnail updates take a shorter way through a map from clip index to row. The revision counter
 * goes up when facts behind the cards may have changed.
 */
#include "widgets/clips/clip_grid_model.h"

#include <QImage>
#include <QPixmap>
#include <QPixmapCache>

#include "widgets/clips/clip_pictures.h"

ClipGridModel::ClipGridModel(QObject* parent)
    : QAbstractListModel(parent), _pictures(new ClipPictures(this)) {
    connect(_pictures, &ClipPictures::decoded, this, &ClipGridModel::pictureDecoded);
}

// A list has no children, so a valid parent gets zero rows.
int ClipGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : _rows.size(); }

// Null for a header or a row out of range. The pointer leads into the current list and must not be
// kept across an update.
const RecoveredClip* ClipGridModel::clipAt(int row) const {
    if (row < 0 || row >= _rows.size() || _rows[row].clip < 0) return nullptr;
    return &_clips[_rows[row].clip];
}

// In grouped mode clip rows carry their event as well, so this answers for them too; in plain mode
// it is null for each row.
const ClipEvent* ClipGridModel::eventAt(int row) const {
    if (row < 0 || row >= _rows.size() || _rows[row].event < 0) return nullptr;
    return &_events[_rows[row].event];
}

QVariant ClipGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) return {};
    const RecoveredClip* clip = clipAt(index.row());
    switch (role) {
        case HeaderRole:
            return clip == nullptr;
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            if (clip) return clip->filename;
            // A row without a clip is a header, and headers are built with an event index, so the
            // pointer is not null here.
            return eventAt(index.row())->formattedTimestamp();
        case SelectedRole:
            return clip && _selection.contains(clip->id);
        case ClipRole:
            return clip ? QVariant::fromValue(clip->id) : QVariant();
        case ThumbnailRole:
            return clip ? QVariant(clipThumbnail(*clip)) : QVariant();
        default:
            return {};
    }
}

void ClipGridModel::setClips(const ClipRows& clips) {
    QList<Row> rows;
    rows.reserve(clips.size());
    // The index is the clip's place in the source list, not in the view: a filter that keeps
    // source rows 4 and 7 gives the rows {-1, 4} and {-1, 7}.
    for (qsizetype i = 0; i < clips.size(); ++i) rows.append({-1, clips.sourceRow(i)});
    replace(clips.source(), {}, std::move(rows), false);
}

void ClipGridModel::setEvents(const QList<ClipEvent>& events) {
    // Events grouped from one view share its list; others are joined into a list of their own.
    const ClipList* shared = nullptr;
    bool oneList = true;
    qsizetype count = 0;
    for (const ClipEvent& event : events) {
        count += event.clips.size();
        // An event without clips says nothing about sharing, so its list is not compared.
        if (event.clips.isEmpty()) continue;
        if (!shared) shared = &event.clips.source();
        oneList = oneList && event.clips.source().isSharedWith(*shared);
    }
    // If the events hold no clips at all, this is an empty list and only headers follow.
    ClipList clips = shared && oneList ? *shared : ClipList();
    QList<Row> rows;
    rows.reserve(events.size() + count);
    for (int e = 0; e < events.size(); ++e) {
        rows.append({e, -1});
        const ClipRows& members = events[e].clips;
        for (qsizetype i = 0; i < members.size(); ++i) {
            if (oneList) {
                rows.append({e, members.sourceRow(i)});
            } else {
                // The index is taken before the clip is appended, so it points at the new entry.
                // Two events with 2 and 1 clips from separate lists give {0,-1}, {0,0}, {0,1},
                // {1,-1}, {1,2}.
                rows.append({e, clips.size()});
                clips.appendRowOf(members.source(), members.sourceRow(i));
            }
        }
    }
    replace(std::move(clips), events, std::move(rows), true);
}

void ClipGridModel::replace(ClipList clips, QList<ClipEvent> events, QList<Row> rows, bool grouped) {
    // Same shape means that each row still stands for the same clip or header position. The sizes
    // are compared first, which lets the loop index the old rows and clips without leaving their
    // bounds.
    bool sameShape = grouped == _grouped && rows.size() == _rows.size() && clips.size() == _clips.size() &&
                     events.size() == _events.size();
    const bool sameList = clips.isSharedWith(_clips);
    for (int i = 0; sameShape && i < rows.size(); ++i) {
        const Row& a = rows[i];
        sameShape = a.clip == _rows[i].clip && a.event == _rows[i].event &&
                    (a.clip < 0 || clips.at(a.clip).id == _clips.at(a.clip).id);
    }
    if (!sameShape) {
        // A reset makes the view drop its indexes, so it is used only when rows no longer match.
        // The members may change only between the begin and end calls.
        beginResetModel();
        ++_revision;
        _clips = std::move(clips);
        _events = std::move(events);
        _rows = std::move(rows);
        _grouped = grouped;
        // Clips that no row shows keep -1. If a clip index occurs in several rows, the last of
        // them is stored.
        _rowOfClip.fill(-1, _clips.size());
        for (int i = 0; i < _rows.size(); ++i)
            if (_rows[i].clip >= 0) _rowOfClip[_rows[i].clip] = i;
        endResetModel();
        // Row numbers from before the reset no longer fit, so waiting picture work is dropped.
        _pictures->dropQueued();
        return;
    }
    // Old and new clips are compared before the old list is overwritten below. A shared list
    // cannot differ from itself, so then the loop is skipped.
    QList<int> changed;
    for (int i = 0; i < _rows.size() && !sameList; ++i) {
        const qsizetype c = _rows[i].clip;
        if (c < 0) continue;
        const RecoveredClip& was = _clips.at(c);
        const RecoveredClip& now = clips.at(c);
        if (was.thumbnailData != now.thumbnailData || was.thumbnailFailed != now.thumbnailFailed ||
            was.assessment != now.assessment || was.confidence != now.confidence ||
            was.resultDisposition != now.resultDisposition || was.decryptReady != now.decryptReady ||
            was.nameSource != now.nameSource || was.cameraPosition != now.cameraPosition)
            changed.append(i);
    }
    // Facts a card shows may have changed beyond those compared above.
    if (!sameList) ++_revision;
    _clips = std::move(clips);
    // A header is repainted when its event's key or number of clips differs; this too needs the
    // old events still in place.
    QList<int> headers;
    for (int i = 0; i < _rows.size(); ++i)
        if (_rows[i].clip < 0 &&
            !(events.at(_rows[i].event).key == _events.at(_rows[i].event).key &&
              events.at(_rows[i].event).clips.size() == _events.at(_rows[i].event).clips.size()))
            headers.append(i);
    _events = std::move(events);
    // Signalled last, because a view may read the model during the signal and must find the new
    // lists.
    for (int row : changed + headers) emit dataChanged(index(row), index(row));
}

void ClipGridModel::setSelection(const QSet<QString>& ids) {
    if (ids == _selection) return;
    _selection = ids;
    // One range for every row: the view repaints what it shows, so there is no need to find the changed rows.
    if (!_rows.isEmpty()) emit dataChanged(index(0), index(_rows.size() - 1), {SelectedRole});
}

void ClipGridModel::repaintAll() {
    if (!_rows.isEmpty()) emit dataChanged(index(0), index(_rows.size() - 1));
}

// An unchanged value returns early and costs no repaint. The two setters below follow the same
// pattern.
void ClipGridModel::setPreviewAvailability(PreviewAvailability availability) {
    if (availability == _availability) return;
    _availability = availability;
    ++_revision;
    repaintAll();
}

void ClipGridModel::setLiveSource(bool live) {
    if (live == _liveSource) return;
    _liveSource = live;
    ++_revision;
    repaintAll();
}

void ClipGridModel::setDriveNotSafelyEjected(bool value) {
    if (value == _notSafelyEjected) return;
    _notSafelyEjected = value;
    ++_revision;
    repaintAll();
}

// Takes the ends in either order and includes both; headers and rows outside the list are skipped.
// From 5 to 2 gives the clips in rows 2, 3, 4 and 5.
QList<RecoveredClip> ClipGridModel::clipsBetween(int first, int last) const {
    if (first > last) std::swap(first, last);
    QList<RecoveredClip> out;
    for (int i = std::max(first, 0); i <= last && i < _rows.size(); ++i)
        if (const RecoveredClip* clip = clipAt(i)) out.append(*clip);
    return out;
}

// Searches by id from the top and gives -1 when no row shows the clip.
int ClipGridModel::rowOfClip(const QString& id) const {
    for (int i = 0; i < _rows.size(); ++i)
        if (const RecoveredClip* clip = clipAt(i); clip && clip->id == id) return i;
    return -1;
}

// Swaps in a list that differs only in thumbnails, without the full comparison in replace(). A
// different size, or a changed row that is out of range or has another id, leaves the model
// untouched. Ids are checked only in the rows named as changed, so the caller answers for the
// rest.
void ClipGridModel::updateThumbnails(const ClipList& clips, const QList<qsizetype>& changedRows) {
    // Only a copy of the same rows may take the place of the shared list.
    if (clips.size() != _clips.size()) return;
    for (const qsizetype c : changedRows)
        if (c < 0 || c >= clips.size() || clips.at(c).id != _clips.at(c).id) return;
    _clips = clips;
    // A clip that is in the list but not on show has no row, so its new thumbnail is stored
    // without a signal.
    for (const qsizetype c : changedRows)
        if (const int row = _rowOfClip[c]; row >= 0) emit dataChanged(index(row), index(row));
}

void ClipGridModel::pictureDecoded(int row, const QString& key) {
    // The row may hold another clip or another thumbnail by now; then it has nothing to repaint.
    const RecoveredClip* clip = clipAt(row);
    if (clip && clip->thumbnailData && clipPictureKey(*clip->thumbnailData) == key)
        emit dataChanged(index(row), index(row), {ThumbnailRole});
}

// Gives a null pixmap for a missing, empty or undecodable thumbnail. The cache key comes from the
// picture's data, not from the clip's id, so a replaced thumbnail is not answered with the old
// one.
QPixmap clipThumbnail(const RecoveredClip& clip) {
    if (!clip.thumbnailData || clip.thumbnailData->isEmpty()) return {};
    const QString key = QStringLiteral("clip-thumb:") + clipPictureKey(*clip.thumbnailData);
    QPixmap pixmap;
    // The cache may discard entries at any time, so a miss simply decodes again.
    if (QPixmapCache::find(key, &pixmap)) return pixmap;
    const QImage image = decodeClipPicture(*clip.thumbnailData);
    if (image.isNull()) return {};
    pixmap = QPixmap::fromImage(image);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}
