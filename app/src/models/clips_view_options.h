#pragma once

#include <QList>
#include <optional>

#include "models/project.h"
#include "models/recovered_clip.h"

// Which camera folder a clip came from.
class ClipFolderFilter {
  public:
    enum Value { all, recent, saved, sentry, other };
    constexpr ClipFolderFilter(Value value = all) : _value(value) {}
    constexpr operator Value() const { return _value; }
    bool matches(const RecoveredClip& clip) const;

  private:
    Value _value;
};

// Whether a clip is a file still present on the drive or one the scan found.
class ClipOriginView {
  public:
    enum Value { foundByScan, live, all };
    constexpr ClipOriginView(Value value = all) : _value(value) {}
    constexpr operator Value() const { return _value; }
    bool matches(const RecoveredClip& clip) const;

  private:
    Value _value;
};

struct ClipsViewOptionsChanges {
    std::optional<bool> groupByEvent;
    std::optional<bool> repairedOnly;
    std::optional<ClipFolderFilter> folder;
    std::optional<ClipOriginView> origin;
    std::optional<CameraPosition> camera;
    bool clearCamera = false;
};

// The clip grid's filter and grouping options.
struct ClipsViewOptions {
    bool groupByEvent = true;
    bool repairedOnly = false;
    ClipFolderFilter folder = ClipFolderFilter::all;
    ClipOriginView origin = ClipOriginView::foundByScan;
    std::optional<CameraPosition> camera;

    // The defaults for the selected project (none selected: found by scan).
    static ClipsViewOptions defaultsFor(const std::optional<Project>& project);

    ClipsViewOptions copyWith(const ClipsViewOptionsChanges& changes) const;
    bool matches(const RecoveredClip& clip) const;
    bool operator==(const ClipsViewOptions& other) const;
};

// The clips grouped into events, newest event first.
QList<ClipEvent> groupClipsByEvent(const ClipRows& clips);

// Some clips' events, with what they were grouped from.
struct ClipGrouping {
    ClipRows clips;
    QList<ClipEvent> events;
    // The date locale and time zone the events' keys were made in.
    QString locale;
    QByteArray zone;
};

// The clips grouped into events. When the earlier grouping was of the same rows, each holding a clip
// that groups as before (new facts of other kinds), its events are moved onto the new rows instead.
ClipGrouping regroupClipsByEvent(const ClipRows& clips, const ClipGrouping* earlier);
