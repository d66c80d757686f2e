/*
 * For each distinct event name, obtains the sidecar's text, checks it, picks a file name, writes
 * the file and proves it by reading it back. Problems with the content are collected in the report
 * and the loop goes on, whereas a failed write throws and ends the run. The names claimed so far
 * tell a clash between two events of this run from a file that was there before.
 */
#include "export/sidecar_exporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "export/safe_file_name.h"
#include "export/sha256.h"
#include "export/verified_copier.h"
#include "platform/unique_fd.h"

namespace quintrel::exporting {
namespace {

// Kept text wins over the byte source and skips the size checks below, so an empty one gets
// through here and is turned down by the JSON parse instead.
std::optional<std::string> contentOf(const EventSidecar& sidecar, std::string& problem) {
    if (sidecar.text) return sidecar.text;
    if (!sidecar.bytes) {
        problem = "its data cannot be read";
        return std::nullopt;
    }
    if (sidecar.bytes->size() == 0) {
        problem = "empty";
        return std::nullopt;
    }
    if (sidecar.bytes->size() > SidecarExporter::kMaxBytes) {
        problem = "larger than 1 MiB";
        return std::nullopt;
    }
    std::string text(size_t(sidecar.bytes->size()), '\0');
    if (!sidecar.bytes->readExact(0, text.data(), text.size())) {
        problem = "its data is cut short";
        return std::nullopt;
    }
    return text;
}

// A deleted event's data may have been overwritten: only a JSON object is written.
std::optional<std::string> jsonProblem(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return "not valid JSON";
    if (!parsed.is_object()) return "not a JSON object";
    return std::nullopt;
}

// Answers an empty string when the file cannot be opened, which never equals a text that passed
// the JSON check. O_NOFOLLOW refuses a symbolic link under that name.
std::string readAll(const DestinationFolder& folder, const std::string& name) {
    const platform::UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {};
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // The size test bounds the memory spent on a large file that merely shares the name: at
        // most 1 MiB plus one buffer is held.
        if (n <= 0 || out.size() > SidecarExporter::kMaxBytes) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

// Takes over the new file. A write that stops early and an exception from the read-back or the
// folder flush end alike: the file is closed, removed and reported in one error.
void writeProven(const DestinationFolder& destination, DestinationFolder::NewFile file,
                 const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(file.fd.get(), text.data() + done, text.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    bool ok = done == text.size();
    if (ok) {
        try {
            CopyReport expected{text.size(), {}};
            Sha256 sha;
            sha.update(text.data(), text.size());
            expected.digest = sha.finish();
            VerifiedCopier::confirmOnMedium(file.fd.get(), expected);
            destination.flush();
        } catch (const std::exception&) {
            ok = false;
        }
    }
    file.fd.reset();
    if (!ok) {
        destination.remove(file.name);
        throw std::runtime_error("IO error: writing " + file.name + " failed");
    }
}

}  // namespace

std::string SidecarExporter::fileNameFor(const std::string& eventName) {
    return SafeFileName::make(eventName + "-event.json", "event.json");
}

std::string SidecarExporter::problemText(const std::vector<std::string>& problems) {
    std::string text = "event details not copied: ";
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return text;
}

SidecarExporter::Report SidecarExporter::write(const DestinationFolder& destination,
                                               const std::vector<EventSidecar>& sidecars) {
    Report report;
    std::set<std::string> seen;
    // Names given to an event in this run: another event whose name cleans to the same one is
    // numbered, never taken for an earlier copy of itself.
    std::set<std::string> claimed;
    for (const auto& sidecar : sidecars) {
        // The first sidecar of an event name decides, even when it turns out to be unusable.
        if (!seen.insert(sidecar.eventName).second) continue;
        const std::string base = fileNameFor(sidecar.eventName);
        std::string problem;
        auto text = contentOf(sidecar, problem);
        if (text) {
            if (auto wrong = jsonProblem(*text)) {
                problem = *wrong;
                text.reset();
            }
        }
        if (!text) {
            report.problems.push_back(base + ": " + problem);
            continue;
        }
        bool present = false;
        std::string name = base;
        // If base holds other content, numbered(base, 2) is tried, then 3, until a name is free or
        // already holds this text. A name claimed in this run is passed over without comparing.
        for (int n = 2; claimed.count(name) || destination.exists(name); ++n) {
            if (!sidecar.besideRenamedCopies && !claimed.count(name) && readAll(destination, name) == *text) {
                present = true;
                break;
            }
            name = SafeFileName::numbered(base, n);
        }
        if (present) {
            claimed.insert(name);
            continue;
        }
        auto file = destination.create(name);
        // Claimed before the call below, which moves the file and its name away.
        claimed.insert(file.name);
        writeProven(destination, std::move(file), *text);
        ++report.written;
    }
    return report;
}

}  // namespace quintrel::exporting
