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

namespace quintrel::exporting {
namespace {

std::optional<std::string> contentOf(const EventSidecar& sidecar, std::string& problem) {
    if (sidecar.text) return sidecar.text;
    if (!sidecar.bytes) {
        problem = "no data";
        return std::nullopt;
    }
    if (sidecar.bytes->size() == 0 || sidecar.bytes->size() > SidecarExporter::kMaxBytes) {
        problem = "implausible size";
        return std::nullopt;
    }
    std::string text(size_t(sidecar.bytes->size()), '\0');
    if (!sidecar.bytes->readExact(0, text.data(), text.size())) {
        problem = "data cut short";
        return std::nullopt;
    }
    return text;
}

std::string readAll(const DestinationFolder& folder, const std::string& name) {
    const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0 || out.size() > SidecarExporter::kMaxBytes) break;
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string SidecarExporter::fileNameFor(const std::string& eventName) {
    return SafeFileName::make(eventName + "-event.json", "event.json");
}

SidecarExporter::Report SidecarExporter::write(const DestinationFolder& destination,
                                               const std::vector<EventSidecar>& sidecars) {
    Report report;
    std::set<std::string> seen;
    for (const auto& sidecar : sidecars) {
        if (!seen.insert(sidecar.eventName).second) continue;
        std::string problem;
        auto text = contentOf(sidecar, problem);
        if (!text) {
            report.problems.push_back(sidecar.eventName + ": " + problem);
            continue;
        }
        // A deleted event's data may have been overwritten: only a JSON object is written.
        const auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            report.problems.push_back(sidecar.eventName + ": not a JSON object");
            continue;
        }
        const std::string name = fileNameFor(sidecar.eventName);
        if (destination.exists(name) && readAll(destination, name) == *text) continue;
        auto file = destination.create(name);
        bool ok = false;
        size_t done = 0;
        while (done < text->size()) {
            const ssize_t n = ::pwrite(file.fd, text->data() + done, text->size() - done, off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        if (done == text->size() && ::fdatasync(file.fd) == 0) {
            uint64_t bytes = 0;
            Sha256 expected;
            expected.update(text->data(), text->size());
            ok = VerifiedCopier::hashFile(file.fd, bytes) == Sha256::hex(expected.finish()) &&
                 bytes == text->size();
        }
        ::close(file.fd);
        if (!ok) {
            destination.remove(file.name);
            throw std::runtime_error("IO error: writing " + file.name + " failed");
        }
        ++report.written;
    }
    return report;
}

}  // namespace quintrel::exporting
