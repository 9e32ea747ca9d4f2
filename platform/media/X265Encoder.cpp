#include "platform/media/X265Encoder.h"

#include <sys/resource.h>
#include <unistd.h>
#include <x265.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/media/I420Picture.h"
#include "platform/media/ImageOps.h"
#include "platform/media/RowWorkers.h"

// libx265 lowers each pool thread's priority by 10 as it starts (nice(10) on
// the thread). The picture in flight is coded on those threads alone, so on a
// busy machine every other program's threads came first: seven pool threads
// at about a tenth of a core each, 1-3 pictures a second at 1080p, and
// pictures that took long enough for the capture's stall watchdog to end the
// stream. Nothing in this program wants a thread of its own below the others,
// so a request to lower the calling thread's priority is taken as done
// without a change; a raise (which the system grants only with the privilege)
// goes through as asked. This definition takes the place of the C library's
// for every caller in the process, libx265 included.
extern "C" __attribute__((visibility("default"))) int nice(int increment) noexcept {
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);  // this thread
  if (current == -1 && errno != 0) return -1;
  if (increment >= 0) return current;
  const int wanted = std::max(current + increment, -20);
  if (setpriority(PRIO_PROCESS, 0, wanted) != 0) {
    if (errno == EACCES) errno = EPERM;
    return -1;
  }
  return wanted;
}

namespace kiv {

struct X265Encoder::Handles {
  struct ParamFree {
    void operator()(x265_param* param) const { x265_param_free(param); }
  };
  struct EncoderClose {
    void operator()(x265_encoder* encoder) const { x265_encoder_close(encoder); }
  };
  std::unique_ptr<x265_param, ParamFree> param;
  std::unique_ptr<x265_encoder, EncoderClose> encoder;
  // The size libx265 codes: the picture's, raised to one coding tree block.
  int codedWidth = 0;
  int codedHeight = 0;
  // Pictures below the coded size are padded into this buffer first.
  std::shared_ptr<PixelBuffer> padded;
  I420Picture planes;
};

int X265Encoder::poolThreadsFor(int cpus) {
  return std::clamp(cpus - 1, 1, kMaxPoolThreads);
}

int X265Encoder::poolThreads() {
  return poolThreadsFor(RowWorkers::usableCpus());
}

std::unique_ptr<X265Encoder> X265Encoder::make(const Settings& settings) {
  const auto inRange = [](int size) { return size >= 2 && size <= 4096 && size % 2 == 0; };
  if (!inRange(settings.width) || !inRange(settings.height) || settings.bitRate <= 0 ||
      settings.frameRate <= 0) {
    return nullptr;
  }
  auto handles = std::make_unique<Handles>();
  handles->param.reset(x265_param_alloc());
  x265_param* param = handles->param.get();
  if (!param || x265_param_default_preset(param, "ultrafast", "zerolatency") < 0) return nullptr;

  handles->codedWidth = std::max(settings.width, kBlockSize);
  handles->codedHeight = std::max(settings.height, kBlockSize);
  param->sourceWidth = handles->codedWidth;
  param->sourceHeight = handles->codedHeight;
  param->internalCsp = X265_CSP_I420;
  param->internalBitDepth = 8;
  param->fpsNum = static_cast<std::uint32_t>(settings.frameRate);
  param->fpsDenom = 1;
  param->logLevel = X265_LOG_NONE;
  param->bAnnexB = 0;  // each unit behind its 4-byte length

  // One picture in, one out; closed GOPs so a forced key frame is an IDR.
  param->bframes = 0;
  param->lookaheadDepth = 0;
  param->bFrameAdaptive = 0;
  param->bOpenGOP = 0;
  param->bRepeatHeaders = 1;
  param->bEmitInfoSEI = 0;
  param->decodedPictureHashSEI = 0;
  param->bEnableAccessUnitDelimiters = 0;

  // Average bit rate; the buffer holds one second at 1.5 times the rate.
  const std::int64_t limitBytesPerSecond = settings.bitRate / 8 + settings.bitRate / 16;
  param->rc.rateControlMode = X265_RC_ABR;
  param->rc.bitrate = static_cast<int>(std::max<std::int64_t>(1, settings.bitRate / 1000));
  param->rc.vbvMaxBitrate =
      static_cast<int>(std::max<std::int64_t>(1, limitBytesPerSecond * 8 / 1000));
  param->rc.vbvBufferSize = param->rc.vbvMaxBitrate;

  // Threads: one frame at a time (no frame delay: several frame threads or
  // slices would hold each picture back), its rows in wavefronts on a pool.
  // The cost estimate that rate control makes of each picture stays split
  // into the preset's lookahead slices on the same pool (from 720p up): it
  // holds nothing back, and on the calling thread alone it took about 1 ms of
  // each 1080p picture's 13 ms (and coded other pictures than the preset).
  param->frameNumThreads = 1;
  param->maxSlices = 1;
  const std::string pools = std::to_string(poolThreads());
  bool parsed = x265_param_parse(param, "pools", pools.c_str()) == 0;
  for (const char* name : {"colorprim", "transfer", "colormatrix"}) {
    parsed = parsed && x265_param_parse(param, name, "bt709") == 0;
  }
  parsed = parsed && x265_param_parse(param, "range", "limited") == 0;
  if (!parsed || x265_param_apply_profile(param, "main") < 0) return nullptr;

  handles->encoder.reset(x265_encoder_open(param));
  if (!handles->encoder) return nullptr;
  handles->planes.resize(handles->codedWidth, handles->codedHeight);
  if (handles->codedWidth != settings.width || handles->codedHeight != settings.height) {
    handles->padded = PixelBuffer::make(handles->codedWidth, handles->codedHeight);
  }
  return std::unique_ptr<X265Encoder>(new X265Encoder(settings, std::move(handles)));
}

X265Encoder::X265Encoder(const Settings& settings, std::unique_ptr<Handles> handles)
    : settings_(settings), handles_(std::move(handles)) {}

// Closing joins libx265's threads and frees its picture buffers. Handing the
// freed memory back to the system is the program's one memory release after a
// phone's session, not each encoder's.
X265Encoder::~X265Encoder() = default;

namespace {

// Copies an I420 plane into a larger one, repeating its last column and row.
void padPlane(const std::uint8_t* from, int width, int height, std::uint8_t* to, int toWidth,
              int toHeight) {
  for (int y = 0; y < toHeight; ++y) {
    const std::uint8_t* row = from + static_cast<std::size_t>(std::min(y, height - 1)) * width;
    std::uint8_t* out = to + static_cast<std::size_t>(y) * toWidth;
    std::memcpy(out, row, static_cast<std::size_t>(width));
    std::memset(out + width, row[width - 1], static_cast<std::size_t>(toWidth - width));
  }
}

}  // namespace

X265Encoder::Result X265Encoder::encode(const PixelBuffer& picture, bool forceKeyFrame,
                                        std::int64_t presentationTime) {
  Result result;
  if (picture.width != settings_.width || picture.height != settings_.height) {
    result.kind = Result::Kind::failed;
    result.code = -1;
    return result;
  }
  Handles& h = *handles_;
  const std::uint8_t* planes[3] = {h.planes.y.data(), h.planes.u.data(), h.planes.v.data()};
  if (picture.format == PixelBuffer::Format::i420) {
    // Converted on the capture thread already.
    if (picture.bytes.size() < picture.lumaSize() + picture.lumaSize() / 2) {
      result.kind = Result::Kind::failed;
      result.code = -1;
      return result;
    }
    if (h.padded) {
      const int half = picture.width / 2, halfHeight = picture.height / 2;
      padPlane(picture.planeY(), picture.width, picture.height, h.planes.y.data(), h.codedWidth,
               h.codedHeight);
      padPlane(picture.planeU(), half, halfHeight, h.planes.u.data(), h.codedWidth / 2,
               h.codedHeight / 2);
      padPlane(picture.planeV(), half, halfHeight, h.planes.v.data(), h.codedWidth / 2,
               h.codedHeight / 2);
    } else {
      planes[0] = picture.planeY();
      planes[1] = picture.planeU();
      planes[2] = picture.planeV();
    }
  } else {
    const PixelBuffer* source = &picture;
    if (h.padded) {
      padWithEdges({picture.bytes.data(), picture.width, picture.height, picture.stride}, 0, 0,
                   *h.padded);
      source = h.padded.get();
    }
    if (!convertBgraToI420(*source, h.planes)) {
      result.kind = Result::Kind::failed;
      result.code = -1;
      return result;
    }
  }

  x265_picture input;
  x265_picture_init(h.param.get(), &input);
  input.colorSpace = X265_CSP_I420;
  input.bitDepth = 8;
  // libx265 copies the picture in before it returns.
  input.planes[0] = const_cast<std::uint8_t*>(planes[0]);
  input.planes[1] = const_cast<std::uint8_t*>(planes[1]);
  input.planes[2] = const_cast<std::uint8_t*>(planes[2]);
  input.stride[0] = h.codedWidth;
  input.stride[1] = h.codedWidth / 2;
  input.stride[2] = h.codedWidth / 2;
  input.pts = presentationTime;
  input.sliceType = forceKeyFrame ? X265_TYPE_IDR : X265_TYPE_AUTO;

  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  const int status = x265_encoder_encode(h.encoder.get(), &nals, &count, &input, nullptr);
  if (status < 0) {
    result.kind = Result::Kind::failed;
    result.code = status;
    return result;
  }
  if (status == 0 || count == 0) return result;  // nothing

  // Each payload is its unit behind a 4-byte length; the padded size is cropped
  // back to the picture's through the SPS.
  std::vector<std::span<const std::uint8_t>> units;
  std::optional<Bytes> croppedSps;
  for (std::uint32_t i = 0; i < count; ++i) {
    const x265_nal& nal = nals[i];
    if (nal.sizeBytes < 4 || !nal.payload) {
      result.kind = Result::Kind::malformed;
      return result;
    }
    const std::uint8_t* p = nal.payload;
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | p[3];
    if (length != nal.sizeBytes - 4) {
      result.kind = Result::Kind::malformed;
      return result;
    }
    std::span<const std::uint8_t> unit(p + 4, length);
    if (h.padded && hevcNalType(unit) == hevc::kSps) {
      croppedSps = hevcSpsWithExtraCrop(unit, h.codedWidth - settings_.width,
                                        h.codedHeight - settings_.height);
      if (!croppedSps) {
        result.kind = Result::Kind::malformed;
        return result;
      }
      unit = croppedSps->span();
    }
    units.push_back(unit);
  }
  auto unit = makeHevcAccessUnit(units);
  if (!unit) {
    result.kind = Result::Kind::malformed;
    return result;
  }
  result.kind = Result::Kind::picture;
  result.unit = std::move(*unit);
  return result;
}

}  // namespace kiv
