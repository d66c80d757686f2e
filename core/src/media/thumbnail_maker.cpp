/*
 * Makes a JPEG thumbnail from a clip's bytes, first through the clip's own index and, if that
 * gives no complete picture, by walking the media data with candidate decoder configurations. The
 * least damaged picture found is rendered, even if parts of it are missing. Failures end up in the
 * outcome's error, and makeAll runs the same steps for many jobs in parallel.
 */
#include "media/thumbnail_maker.h"

#include <exception>

#include "media/media_walker.h"
#include "media/parallel_for.h"
#include "media/picture_decoder.h"
#include "media/picture_renderer.h"
#include "mp4/picture_size.h"

namespace quintrel::media {

ThumbnailOutcome ThumbnailMaker::make(const ThumbnailJob& job, CancelFlag cancel) {
    ThumbnailOutcome out;
    out.clipId = job.clipId;
    try {
        if (!job.bytes) {
            out.error = job.readError.empty() ? "clip bytes unavailable" : job.readError;
            return out;
        }
        if (job.bytes->size() == 0) {
            out.error = "clip is empty";
            return out;
        }
        PictureDecoder::Options options;
        options.maxKeyframes = 3;
        options.concealForDisplay = true;
        std::string indexError;
        std::optional<DecodedPicture> picture =
            PictureDecoder::fromIndexedClip(*job.bytes, options, indexError, cancel);
        std::string walkError;
        // A clip whose own parameter sets claim a picture past the cap gets no picture at all.
        if (!picture && mp4::isPictureTooLarge(indexError)) {
            out.error = indexError;
            return out;
        }
        // An incomplete picture from the index is kept as the fallback while the walk looks for a
        // better one.
        if (!picture || !picture->complete()) {
            if (cancel.cancelled()) {
                out.error = "operation cancelled";
                return out;
            }
            if (auto walk = MediaWalker::walk(*job.bytes, walkError, std::nullopt, cancel)) {
                std::vector<ReferenceClip> refs;
                // Sibling clips are asked for only here, after the index has fallen short and the
                // walk has succeeded, so clips that decode directly never pay for it. A job
                // without the function goes on with an empty list.
                if (job.references) refs = job.references();
                const auto configs = candidateConfigs(*walk, refs, _configs);
                if (configs.empty()) walkError = "no index and no healthy clip to borrow parameter sets from";
                for (const auto& config : configs) {
                    std::string error;
                    auto candidate =
                        PictureDecoder::fromWalk(*job.bytes, *walk, config, options, error, cancel);
                    if (!candidate) {
                        walkError = error;
                        continue;
                    }
                    // Only a strictly smaller loss replaces the picture, so a tie keeps the
                    // earlier one. If the index picture misses 0.30 and the candidates miss 0.30
                    // and 0.10, the first is dropped and the second wins and sets fromMediaWalk.
                    if (!picture || candidate->missingFraction < picture->missingFraction) {
                        picture = std::move(candidate);
                        out.fromMediaWalk = true;
                    }
                    // picture cannot be empty here, since an empty one has just taken the
                    // candidate. A complete one cannot be improved, so the remaining
                    // configurations are skipped.
                    if (picture->complete()) break;
                }
            }
        }
        if (!picture) {
            // Cancelling also makes the decoders come back without a picture, so it is checked
            // before the clip is blamed.
            if (cancel.cancelled()) {
                out.error = "operation cancelled";
            } else {
                out.error =
                    "no decodable keyframe: " + indexError + (walkError.empty() ? "" : "; " + walkError);
            }
            return out;
        }
        PictureRenderer::Options render;
        render.width = _width;
        render.height = _height;
        std::string error;
        auto jpeg = PictureRenderer::renderJpeg(*picture, render, error);
        if (!jpeg) {
            out.error = error;
            return out;
        }
        out.jpeg = std::move(*jpeg);
        out.imageStamp = picture->ptsMicros;
        out.missingFraction = picture->missingFraction;
    } catch (const std::exception& e) {
        // Drops a picture that may already be set, so an outcome never carries both a picture and
        // an exception's error.
        out.jpeg.reset();
        out.error = e.what();
    }
    return out;
}

std::vector<ThumbnailOutcome> ThumbnailMaker::makeAll(const std::vector<ThumbnailJob>& jobs,
                                                      CancelFlag cancel, unsigned threads) {
    // Sized up front so that each parallel call writes only its own element and the results need
    // no lock or later sorting.
    std::vector<ThumbnailOutcome> out(jobs.size());
    parallelFor(
        jobs.size(),
        [&](size_t i) {
            // Jobs not yet started when the cancel arrives are answered without touching their
            // bytes, but still with their clip id.
            if (cancel.cancelled()) {
                out[i].clipId = jobs[i].clipId;
                out[i].error = "operation cancelled";
                return;
            }
            out[i] = make(jobs[i], cancel);
        },
        threads);
    return out;
}

}  // namespace quintrel::media
