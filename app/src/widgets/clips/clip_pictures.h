#pragma once

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <deque>
#include <functional>

// A thumbnail's bytes decoded and scaled to 320 x 180; null when they are not a picture.
QImage decodeClipPicture(const QByteArray& bytes);
// Names a thumbnail by its bytes, so a new thumbnail of the same clip is a new picture.
QString clipPictureKey(const QByteArray& bytes);

// The cards' thumbnails, decoded on worker threads so that painting never waits for a decode.
// Painting asks for a row's picture; one not decoded yet is queued and `decoded` names the row once
// it can be painted. A queued decode whose rows are no longer wanted when its turn comes is dropped.
class ClipPictures : public QObject {
    Q_OBJECT
  public:
    enum class State { ready, pending, unreadable };

    explicit ClipPictures(QObject* parent = nullptr);
    ~ClipPictures() override;

    // The decoded picture of these bytes, or a null image with the state saying why; a miss queues a
    // decode on behalf of the row.
    QImage picture(const QByteArray& bytes, const QString& key, int row, State* state);
    // Decodes on the caller's thread when the picture is not there yet (for callers that cannot wait).
    QImage pictureNow(const QByteArray& bytes, const QString& key);
    // Asked when a queued decode's turn comes: does any of its rows still show, or soon will?
    void setWanted(std::function<bool(int row)> wanted) { _wanted = std::move(wanted); }
    // Forgets the queued decodes: the rows they were asked for now hold other clips.
    void dropQueued();
    // How many decodes were started on the workers.
    int started() const { return _started; }

  signals:
    void decoded(int row, const QString& key);

  private:
    struct Request {
        QString key;
        QByteArray bytes;
        QList<int> rows;
    };
    void startNext();
    void finished(const QString& key, const QImage& image);

    // Decoded pictures, cost in KiB: several screens of cards with their neighbours.
    QCache<QString, QImage> _pictures{64 * 1024};
    QSet<QString> _unreadable;
    std::deque<Request> _queue;
    QHash<QString, QList<int>> _running;
    std::function<bool(int)> _wanted;
    int _started = 0;
    QThreadPool _pool;
};
