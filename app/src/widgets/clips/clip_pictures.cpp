/*
 * Decodes pictures on a two-thread pool and keeps the results in a cache. A request for a missing
 * key enters a queue, moves to the running table when a worker is free, and ends in the cache or
 * in the set of unreadable keys. Workers only decode; each posts its image back to this object, so
 * the tables are never touched on a pool thread.
 */
#include "widgets/clips/clip_pictures.h"

#include <QCryptographicHash>
#include <QMetaObject>
#include <algorithm>

namespace {

constexpr int kWorkers = 2;

// At least 1, so a tiny image still counts; a 320 x 180 image at four bytes a pixel costs 225.
int costOf(const QImage& image) { return std::max(1, int(image.sizeInBytes() / 1024)); }

}  // namespace

QImage decodeClipPicture(const QByteArray& bytes) {
    const QImage image = QImage::fromData(bytes);
    if (image.isNull()) return {};
    // The picture covers 320 x 180 and is not cropped: 640 x 480 becomes 320 x 240.
    return image.scaled(320, 180, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
}

QString clipPictureKey(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

ClipPictures::ClipPictures(QObject* parent) : QObject(parent) { _pool.setMaxThreadCount(kWorkers); }

ClipPictures::~ClipPictures() {
    // A worker still decoding posts its result to this object; wait for it so that it never posts to a
    // destroyed one. Results already posted are dropped with the object.
    _pool.waitForDone();
}

QImage ClipPictures::picture(const QByteArray& bytes, const QString& key, int row, State* state) {
    if (const QImage* image = _pictures.object(key)) {
        *state = State::ready;
        return *image;
    }
    if (_unreadable.contains(key)) {
        *state = State::unreadable;
        return {};
    }
    *state = State::pending;
    // A key already decoding only gains the row, so the same bytes are not decoded twice at once.
    if (auto running = _running.find(key); running != _running.end()) {
        if (!running->contains(row)) running->append(row);
        return {};
    }
    auto queued = std::find_if(_queue.begin(), _queue.end(), [&](const Request& r) { return r.key == key; });
    if (queued == _queue.end())
        _queue.push_back({key, bytes, {row}});
    else if (!queued->rows.contains(row))
        queued->rows.append(row);
    startNext();
    return {};
}

QImage ClipPictures::pictureNow(const QByteArray& bytes, const QString& key) {
    if (const QImage* image = _pictures.object(key)) return *image;
    if (_unreadable.contains(key)) return {};
    QImage image = decodeClipPicture(bytes);
    if (image.isNull())
        _unreadable.insert(key);
    else
        _pictures.insert(key, new QImage(image), costOf(image));
    return image;
}

void ClipPictures::dropQueued() { _queue.clear(); }

void ClipPictures::startNext() {
    while (_running.size() < kWorkers && !_queue.empty()) {
        Request request = std::move(_queue.front());
        _queue.pop_front();
        // A skipped key is in no table afterwards, so asking for it again queues it anew.
        if (_wanted && std::none_of(request.rows.begin(), request.rows.end(), _wanted)) continue;
        ++_started;
        _running.insert(request.key, request.rows);
        _pool.start([this, key = request.key, bytes = request.bytes] {
            const QImage image = decodeClipPicture(bytes);
            QMetaObject::invokeMethod(
                this, [this, key, image] { finished(key, image); }, Qt::QueuedConnection);
        });
    }
}

void ClipPictures::finished(const QString& key, const QImage& image) {
    // Taking the key frees its slot before startNext(); the picture is stored before the signal,
    // so a slot that asks again finds it.
    const QList<int> rows = _running.take(key);
    if (image.isNull())
        _unreadable.insert(key);
    else
        _pictures.insert(key, new QImage(image), costOf(image));
    startNext();
    for (const int row : rows) emit decoded(row, key);
}
