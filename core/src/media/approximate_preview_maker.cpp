#include "media/approximate_preview_maker.h"

#include <stdexcept>

#include "media/media_walker.h"
#include "media/picture_decoder.h"
#include "media/picture_renderer.h"
#include "mp4/picture_size.h"

namespace quintrel::media {

ApproximatePreview ApproximatePreviewMaker::make(
    const mp4::ByteSource& clip, const std::function<std::vector<ReferenceClip>()>& references,
    CancelFlag cancel) {
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    PictureDecoder::Options options;
    options.maxKeyframes = 12;
    options.concealForDisplay = true;
    options.stopAtComplete = true;
    std::string indexError, walkError;
    std::optional<DecodedPicture> best = PictureDecoder::fromIndexedClip(clip, options, indexError, cancel);
    bool fromWalk = false;
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    // Borrowed parameter sets would only paint the slices of a picture the clip says is too large.
    if (!best && mp4::isPictureTooLarge(indexError))
        throw std::runtime_error("no picture survives in this clip's data: " + indexError);
    if (!best || !best->complete()) {
        if (auto walk = MediaWalker::walk(clip, walkError, std::nullopt, cancel)) {
            std::vector<ReferenceClip> refs;
            if (references) refs = references();
            ReferenceConfigs cache;
            const auto configs = candidateConfigs(*walk, refs, cache);
            if (configs.empty()) walkError = "no index and no healthy clip to borrow parameter sets from";
            for (const auto& config : configs) {
                std::string error;
                auto candidate = PictureDecoder::fromWalk(clip, *walk, config, options, error, cancel);
                if (cancel.cancelled()) throw std::runtime_error(kCancelled);
                if (!candidate) {
                    walkError = error;
                    continue;
                }
                if (!best || candidate->missingFraction < best->missingFraction) {
                    best = std::move(candidate);
                    fromWalk = true;
                }
                if (best->complete()) break;
            }
        }
    }
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    if (!best) {
        throw std::runtime_error("no picture survives in this clip's data: " + indexError +
                                 (walkError.empty() ? "" : "; " + walkError));
    }
    PictureRenderer::Options render;
    render.width = kWidth;
    render.height = kHeight;
    render.jpegQuality = 3;
    std::string error;
    auto jpeg = PictureRenderer::renderJpeg(*best, render, error);
    if (!jpeg) throw std::runtime_error("the preview could not be encoded: " + error);
    ApproximatePreview out;
    out.jpeg = std::move(*jpeg);
    out.original = best->complete();
    out.reconstructedFraction = best->missingFraction;
    out.fromMediaWalk = fromWalk;
    out.ptsMicros = best->ptsMicros;
    return out;
}

}  // namespace quintrel::media
