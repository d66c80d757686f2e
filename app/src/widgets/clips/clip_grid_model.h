#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <optional>

#include "models/app_state.h"
#include "models/recovered_clip.h"

class ClipPictures;

// The rows of the clips grid: clips alone, or each event's header followed by its clips.
// The selection lives in the application state; the model keeps a copy only to paint it.
class ClipGridModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { ClipRole = Qt::UserRole + 1, HeaderRole, SelectedRole, ThumbnailRole };

    struct Row {
        int event = -1;       // index into events() for header rows and grouped clips
        qsizetype clip = -1;  // row in the shared clip list; -1 for a header row
    };

    explicit ClipGridModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // A flat list; rows whose clip kept its id and place change in place, so a thumbnail update
    // repaints only that card. The rows share the list they come from; no clip is copied.
    void setClips(const ClipRows& clips);
    void setEvents(const QList<ClipEvent>& events);
    void setSelection(const QSet<QString>& ids);
    void setPreviewAvailability(PreviewAvailability availability);
    void setLiveSource(bool live);
    void setDriveNotSafelyEjected(bool value);

    bool grouped() const { return _grouped; }
    // Changes whenever what any card shows may have changed, except the selection and the thumbnails.
    quint64 revision() const { return _revision; }
    const RecoveredClip* clipAt(int row) const;
    const ClipEvent* eventAt(int row) const;
    bool isHeader(int row) const { return row >= 0 && row < _rows.size() && _rows[row].clip < 0; }
    const QSet<QString>& selection() const { return _selection; }
    PreviewAvailability previewAvailability() const { return _availability; }
    bool liveSource() const { return _liveSource; }
    bool driveNotSafelyEjected() const { return _notSafelyEjected; }
    // The clips between two rows, both included, in row order (header rows skipped).
    QList<RecoveredClip> clipsBetween(int first, int last) const;
    int rowOfClip(const QString& id) const;
    // The cards' decoded thumbnails; a row whose picture is decoded is repainted if it still shows it.
    ClipPictures* pictures() const { return _pictures; }
    // Takes a newer copy of the shared list whose rows changed only in the thumbnails of changedRows
    // (rows of that list), and repaints only the cards showing them.
    void updateThumbnails(const ClipList& clips, const QList<qsizetype>& changedRows);

  private:
    void replace(ClipList clips, QList<ClipEvent> events, QList<Row> rows, bool grouped);
    void repaintAll();
    void pictureDecoded(int row, const QString& key);

    ClipList _clips;
    QList<int> _rowOfClip;  // model row of each row of _clips, -1 where it is not shown
    QList<ClipEvent> _events;
    QList<Row> _rows;
    bool _grouped = false;
    QSet<QString> _selection;
    PreviewAvailability _availability = PreviewAvailability::available;
    bool _liveSource = false;
    bool _notSafelyEjected = false;
    quint64 _revision = 0;
    ClipPictures* _pictures;
};

// The clip's thumbnail decoded at 320 x 180, kept in the pixmap cache; null when it has none or
// the bytes are not a picture.
QPixmap clipThumbnail(const RecoveredClip& clip);
