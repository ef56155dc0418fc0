// FFmpeg's libraries read the recording through a custom I/O context that asks
// recording_bytes for the bytes extraction writes; nothing else of the disk is visible to them.
#include "export/media.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "ops/progress.h"

namespace {

constexpr int io_buffer_size = 1 << 20;  // bulk data moves in large requests
constexpr double gap_threshold = 0.5;    // seconds beyond a packet's end that count as a gap
constexpr std::size_t messages_kept = 20;

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// ---- Messages of the libraries ------------------------------------------------------

/// Where the libraries' error messages go while a recording is worked on: counted and
/// the first ones kept with the playing time, not printed between the export's lines.
struct message_sink {
  std::uint64_t count = 0;
  std::vector<std::string> kept;
  double now = 0;  // playing time of the packet at hand
};
message_sink* current_sink = nullptr;

void log_callback(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // "[mpeg2video @ 0x55d0...] ac-tex damaged" says "mpeg2video: ac-tex damaged": the
  // address means nothing to a reader.
  std::size_t at = text.find(" @ 0x"), close = text.find("] ");
  if (!text.empty() && text[0] == '[' && at != std::string::npos && close != std::string::npos && at < close)
    text = text.substr(1, at - 1) + ": " + text.substr(close + 2);
  if (!current_sink) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  ++current_sink->count;
  if (current_sink->kept.size() < messages_kept)
    current_sink->kept.push_back(playing_time(current_sink->now) + ": " + text);
}

/// Sends the libraries' messages to `sink` for its lifetime.
struct sink_scope {
  explicit sink_scope(message_sink& s) {
    av_log_set_callback(log_callback);
    current_sink = &s;
  }
  ~sink_scope() { current_sink = nullptr; }
};

// ---- Reading the recording ------------------------------------------------------------

struct input {
  explicit input(const recording_bytes& m) : f(m) {}
  ~input() {
    avformat_close_input(&ic);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
  const recording_bytes& f;
  std::uint64_t pos = 0;
  bool shows_progress = false;  // the reads advance the progress line
  std::int64_t failed_at = -1;  // where a read of the recording failed
  AVFormatContext* ic = nullptr;
  AVIOContext* io = nullptr;
};

int read_input(void* opaque, std::uint8_t* buf, int size) {
  auto* in = static_cast<input*>(opaque);
  std::int64_t got = in->f.read(in->pos, static_cast<std::size_t>(size), buf);
  if (got < 0) {
    in->failed_at = static_cast<std::int64_t>(in->pos);
    return AVERROR(EIO);
  }
  if (got == 0) return AVERROR_EOF;
  in->pos += static_cast<std::uint64_t>(got);
  if (in->shows_progress) progress::copy_advance(static_cast<std::uint64_t>(got));
  return static_cast<int>(got);
}

std::int64_t seek_input(void* opaque, std::int64_t offset, int whence) {
  auto* in = static_cast<input*>(opaque);
  auto size = static_cast<std::int64_t>(in->f.size());
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return size;
  std::int64_t to = whence == SEEK_SET   ? offset
                    : whence == SEEK_CUR ? static_cast<std::int64_t>(in->pos) + offset
                    : whence == SEEK_END ? size + offset
                                         : -1;
  if (to < 0) return AVERROR(EINVAL);
  in->pos = static_cast<std::uint64_t>(to);
  return to;
}

/// Why the libraries stopped with `err`: the recording's read error where there was one.
std::string input_error(const input& in, const char* what, int err) {
  if (in.failed_at >= 0)
    return "reading the recording failed at byte " + std::to_string(in.failed_at) + ": " +
           av_error_text(AVERROR(EIO));
  return std::string(what) + ": " + av_error_text(err);
}

/// Opens the recording as an MPEG program stream and reads its stream information.
bool open_input(input& in, std::string& error) {
  auto* buf = static_cast<std::uint8_t*>(av_malloc(io_buffer_size));
  in.io = avio_alloc_context(buf, io_buffer_size, 0, &in, read_input, nullptr, seek_input);
  in.ic = avformat_alloc_context();
  if (!buf || !in.io || !in.ic) {
    error = "out of memory";
    return false;
  }
  in.ic->pb = in.io;
  // GENPTS: a program stream stamps only some packets; the demuxer works out the rest.
  in.ic->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_GENPTS;
  int r = avformat_open_input(&in.ic, nullptr, av_find_input_format("mpeg"), nullptr);
  if (r < 0) {
    error = input_error(in, "not readable as an MPEG program stream", r);
    return false;
  }
  r = avformat_find_stream_info(in.ic, nullptr);
  if (r < 0) {
    error = input_error(in, "no stream information", r);
    return false;
  }
  return true;
}

bool is_media(const AVStream* s) {
  AVMediaType t = s->codecpar->codec_type;
  return (t == AVMEDIA_TYPE_VIDEO || t == AVMEDIA_TYPE_AUDIO) &&
         s->codecpar->codec_id != AV_CODEC_ID_NONE;
}

// ---- Timestamps ---------------------------------------------------------------------------

/// One stream's timeline: fills in missing timestamps, finds jumps, and moves packets
/// that go back so that they follow on (the muxer needs rising timestamps).
struct stream_clock {
  std::string kind;
  AVRational tb{1, 90000};
  std::int64_t step = 1;  // a packet's duration when it gives none
  bool seen = false;
  std::int64_t start = 0, last_dts = 0, last_end = 0, shift = 0;

  double seconds(std::int64_t t) const { return static_cast<double>(t) * av_q2d(tb); }

  void time(AVPacket* p, media_result& r) {
    std::int64_t dur = p->duration > 0 ? p->duration : step;
    bool generated = false;
    if (p->dts == AV_NOPTS_VALUE) {
      p->dts = seen ? last_end - shift : (p->pts != AV_NOPTS_VALUE ? p->pts : 0);
      generated = true;
    }
    if (p->pts == AV_NOPTS_VALUE) {
      p->pts = p->dts;
      generated = true;
    }
    if (generated) ++r.generated;
    p->dts += shift;
    p->pts += shift;
    if (!seen) {
      seen = true;
      start = p->dts;
    } else {
      std::int64_t jump = p->dts - last_end;
      if (p->dts <= last_dts) {
        r.gaps.push_back({kind, seconds(last_end - start), seconds(jump)});
        shift -= jump;
        p->dts -= jump;
        p->pts -= jump;
      } else if (seconds(jump) > gap_threshold) {
        r.gaps.push_back({kind, seconds(last_end - start), seconds(jump)});
      }
    }
    if (p->pts < p->dts) p->pts = p->dts;
    last_dts = p->dts;
    last_end = p->dts + dur;
    if (seconds(last_end - start) > r.seconds) r.seconds = seconds(last_end - start);
  }
};

stream_clock clock_for(const AVStream* s) {
  stream_clock c;
  c.kind = av_get_media_type_string(s->codecpar->codec_type);
  c.tb = s->time_base;
  AVRational rate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
  if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && rate.num > 0)
    c.step = av_rescale_q(1, av_inv_q(rate), s->time_base);
  else if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->sample_rate > 0 &&
           s->codecpar->frame_size > 0)
    c.step = av_rescale_q(s->codecpar->frame_size, AVRational{1, s->codecpar->sample_rate},
                          s->time_base);
  if (c.step <= 0) c.step = 1;
  return c;
}

// ---- Writing Matroska -------------------------------------------------------------------

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int write_output(void* opaque, const std::uint8_t* buf, int size) {
#else
int write_output(void* opaque, std::uint8_t* buf, int size) {
#endif
  int fd = *static_cast<int*>(opaque);
  for (int done = 0; done < size;) {
    ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(size - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(w);
  }
  return size;
}

std::int64_t seek_output(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  off_t at = ::lseek(fd, offset, whence);
  return at < 0 ? AVERROR(errno) : at;
}

struct output {
  ~output() {
    if (oc) avformat_free_context(oc);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
  int fd = -1;
  AVFormatContext* oc = nullptr;
  AVIOContext* io = nullptr;
};

media_result fail(media_result r, std::string why) {
  r.ok = false;
  r.error = std::move(why);
  return r;
}

struct packet_holder {
  packet_holder() : p(av_packet_alloc()) {}
  ~packet_holder() { av_packet_free(&p); }
  AVPacket* p;
};
struct frame_holder {
  frame_holder() : f(av_frame_alloc()) {}
  ~frame_holder() { av_frame_free(&f); }
  AVFrame* f;
};
struct codec_holder {
  ~codec_holder() { avcodec_free_context(&c); }
  AVCodecContext* c = nullptr;
};

}  // namespace

std::string playing_time(double seconds) {
  if (seconds < 0) seconds = 0;
  auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000));
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

media_result remux_to_matroska(const recording_bytes& f, int out_fd,
                               const std::vector<std::pair<std::string, std::string>>& tags) {
  media_result r;
  message_sink sink;
  sink_scope scope(sink);
  input in(f);
  in.shows_progress = true;
  std::string why;
  if (!open_input(in, why)) return fail(r, why);

  output out;
  out.fd = out_fd;
  if (avformat_alloc_output_context2(&out.oc, nullptr, "matroska", nullptr) < 0 || !out.oc)
    return fail(r, "no Matroska muxer in this FFmpeg");
  auto* buf = static_cast<std::uint8_t*>(av_malloc(io_buffer_size));
  out.io = avio_alloc_context(buf, io_buffer_size, 1, &out.fd, nullptr, write_output, seek_output);
  if (!buf || !out.io) return fail(r, "out of memory");
  out.oc->pb = out.io;
  out.oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Playing starts at 0:00 however the recorder's clock stood; the streams keep their
  // distances to each other.
  out.oc->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_ZERO;
  for (const auto& t : tags) av_dict_set(&out.oc->metadata, t.first.c_str(), t.second.c_str(), 0);

  std::vector<int> map(in.ic->nb_streams, -1);
  std::vector<stream_clock> clocks(in.ic->nb_streams);
  for (unsigned i = 0; i < in.ic->nb_streams; ++i) {
    const AVStream* s = in.ic->streams[i];
    if (!is_media(s)) continue;
    AVStream* o = avformat_new_stream(out.oc, nullptr);
    if (!o || avcodec_parameters_copy(o->codecpar, s->codecpar) < 0) return fail(r, "out of memory");
    o->codecpar->codec_tag = 0;
    o->time_base = s->time_base;
    o->sample_aspect_ratio = s->sample_aspect_ratio;
    map[i] = o->index;
    clocks[i] = clock_for(s);
  }
  if (out.oc->nb_streams == 0) return fail(r, "no audio or video stream found");
  int e = avformat_write_header(out.oc, nullptr);
  if (e < 0) return fail(r, "cannot start the Matroska file: " + av_error_text(e));

  packet_holder pkt;
  std::uint64_t left_out = 0;
  for (;;) {
    e = av_read_frame(in.ic, pkt.p);
    if (e == AVERROR_EOF) break;
    if (e < 0) {
      return fail(r, input_error(in, "reading the recording failed", e));
    }
    auto si = static_cast<unsigned>(pkt.p->stream_index);
    if (si >= map.size() || map[si] < 0) {
      // Streams that appear only after the start cannot be added to a Matroska file, and
      // data that is neither sound nor picture has no place for players there.
      ++left_out;
      av_packet_unref(pkt.p);
      continue;
    }
    clocks[si].time(pkt.p, r);
    sink.now = clocks[si].seconds(clocks[si].last_dts - clocks[si].start);
    AVStream* o = out.oc->streams[map[si]];
    av_packet_rescale_ts(pkt.p, in.ic->streams[si]->time_base, o->time_base);
    pkt.p->stream_index = map[si];
    pkt.p->pos = -1;
    ++r.packets;
    e = av_interleaved_write_frame(out.oc, pkt.p);
    if (e < 0) return fail(r, "writing the Matroska file failed: " + av_error_text(e));
  }
  e = av_write_trailer(out.oc);
  if (e < 0) return fail(r, "finishing the Matroska file failed: " + av_error_text(e));
  avio_flush(out.oc->pb);
  if (out.oc->pb->error < 0) return fail(r, "writing the Matroska file failed: " + av_error_text(out.oc->pb->error));
  if (left_out > 0)
    sink.kept.push_back(std::to_string(left_out) +
                        " packets left out: of streams that are neither audio nor video, or "
                        "that begin after the start");
  r.decode_messages = sink.kept;
  r.decode_errors = sink.count;
  return r;
}

std::vector<std::uint8_t> thumbnail_jpeg(const recording_bytes& f, std::string& why) {
  message_sink sink;  // a picture met in mid-group decodes with complaints; they are expected
  sink_scope scope(sink);
  input in(f);
  if (!open_input(in, why)) return {};
  const AVCodec* dec = nullptr;
  int vs = av_find_best_stream(in.ic, AVMEDIA_TYPE_VIDEO, -1, -1, &dec, 0);
  if (vs < 0 || !dec) {
    why = "no video stream to take a picture from";
    return {};
  }
  codec_holder d;
  d.c = avcodec_alloc_context3(dec);
  if (!d.c || avcodec_parameters_to_context(d.c, in.ic->streams[vs]->codecpar) < 0 ||
      avcodec_open2(d.c, dec, nullptr) < 0) {
    why = "the video decoder cannot be opened";
    return {};
  }
  // About a tenth in: by time when the demuxer knows the length, else by position.
  bool placed = false;
  if (in.ic->duration > 0) {
    std::int64_t start = in.ic->start_time == AV_NOPTS_VALUE ? 0 : in.ic->start_time;
    std::int64_t ts = start + in.ic->duration / 10;
    placed = avformat_seek_file(in.ic, -1, INT64_MIN, ts, ts, 0) >= 0;
  }
  if (!placed) av_seek_frame(in.ic, -1, static_cast<std::int64_t>(f.size() / 10), AVSEEK_FLAG_BYTE);
  avcodec_flush_buffers(d.c);

  packet_holder pkt;
  frame_holder frame;
  bool got = false;
  for (int packets = 0; !got && packets < 5000;) {
    int e = av_read_frame(in.ic, pkt.p);
    bool end = e < 0;
    if (!end && pkt.p->stream_index != vs) {
      av_packet_unref(pkt.p);
      continue;
    }
    ++packets;
    avcodec_send_packet(d.c, end ? nullptr : pkt.p);
    av_packet_unref(pkt.p);
    while (!got && avcodec_receive_frame(d.c, frame.f) == 0) {
      bool whole = frame.f->decode_error_flags == 0 && !(frame.f->flags & AV_FRAME_FLAG_CORRUPT);
      if (whole && (frame.f->key_frame || frame.f->pict_type == AV_PICTURE_TYPE_I)) got = true;
      else av_frame_unref(frame.f);
    }
    if (end) break;
  }
  if (!got) {
    why = "no whole picture found";
    return {};
  }

  // Square pixels at the picture's display size, even in both directions.
  int w = frame.f->width, h = frame.f->height;
  AVRational sar = frame.f->sample_aspect_ratio;
  if (sar.num > 0 && sar.den > 0) w = static_cast<int>(std::lround(w * av_q2d(sar)));
  w = std::max(2, w & ~1);
  h = std::max(2, h & ~1);
  frame_holder scaled;
  scaled.f->format = AV_PIX_FMT_YUVJ420P;
  scaled.f->width = w;
  scaled.f->height = h;
  if (av_frame_get_buffer(scaled.f, 0) < 0) {
    why = "out of memory";
    return {};
  }
  SwsContext* sws = sws_getContext(frame.f->width, frame.f->height,
                                   static_cast<AVPixelFormat>(frame.f->format), w, h,
                                   AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) {
    why = "the picture cannot be scaled";
    return {};
  }
  sws_scale(sws, frame.f->data, frame.f->linesize, 0, frame.f->height, scaled.f->data,
            scaled.f->linesize);
  sws_freeContext(sws);

  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  codec_holder jpeg;
  if (enc) jpeg.c = avcodec_alloc_context3(enc);
  if (!jpeg.c) {
    why = "no JPEG encoder in this FFmpeg";
    return {};
  }
  jpeg.c->width = w;
  jpeg.c->height = h;
  jpeg.c->pix_fmt = AV_PIX_FMT_YUVJ420P;
  jpeg.c->time_base = AVRational{1, 25};
  jpeg.c->flags |= AV_CODEC_FLAG_QSCALE;
  jpeg.c->global_quality = FF_QP2LAMBDA * 3;
  scaled.f->quality = jpeg.c->global_quality;
  scaled.f->pts = 0;
  if (avcodec_open2(jpeg.c, enc, nullptr) < 0 || avcodec_send_frame(jpeg.c, scaled.f) < 0) {
    why = "the JPEG encoder refused the picture";
    return {};
  }
  avcodec_send_frame(jpeg.c, nullptr);
  packet_holder out;
  if (avcodec_receive_packet(jpeg.c, out.p) < 0) {
    why = "the JPEG encoder gave nothing";
    return {};
  }
  return std::vector<std::uint8_t>(out.p->data, out.p->data + out.p->size);
}

media_result check_recording(const recording_bytes& f) {
  media_result r;
  message_sink sink;
  sink_scope scope(sink);
  input in(f);
  in.shows_progress = true;
  std::string why;
  if (!open_input(in, why)) return fail(r, why);

  std::vector<codec_holder> decoders(in.ic->nb_streams);
  std::vector<stream_clock> clocks(in.ic->nb_streams);
  for (unsigned i = 0; i < in.ic->nb_streams; ++i) {
    const AVStream* s = in.ic->streams[i];
    if (!is_media(s)) continue;
    const AVCodec* dec = avcodec_find_decoder(s->codecpar->codec_id);
    if (!dec) {
      r.decode_messages.push_back(std::string("no decoder for ") + avcodec_get_name(s->codecpar->codec_id));
      ++r.decode_errors;
      continue;
    }
    decoders[i].c = avcodec_alloc_context3(dec);
    if (!decoders[i].c || avcodec_parameters_to_context(decoders[i].c, s->codecpar) < 0 ||
        avcodec_open2(decoders[i].c, dec, nullptr) < 0)
      return fail(r, std::string("the decoder for ") + dec->name + " cannot be opened");
    clocks[i] = clock_for(s);
  }

  frame_holder frame;
  auto note = [&](const std::string& text) {
    ++r.decode_errors;
    if (r.decode_messages.size() < messages_kept)
      r.decode_messages.push_back(playing_time(sink.now) + ": " + text);
  };
  auto drain = [&](AVCodecContext* c) {
    for (;;) {
      int e = avcodec_receive_frame(c, frame.f);
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
      if (e < 0) {
        note("decoding failed: " + av_error_text(e));
        return;
      }
      if (frame.f->decode_error_flags != 0 || (frame.f->flags & AV_FRAME_FLAG_CORRUPT))
        note(std::string(av_get_media_type_string(c->codec_type)) + " frame decoded with errors");
      av_frame_unref(frame.f);
    }
  };

  packet_holder pkt;
  for (;;) {
    int e = av_read_frame(in.ic, pkt.p);
    if (e == AVERROR_EOF) break;
    if (e < 0) {
      note(input_error(in, "reading the recording failed", e));
      break;
    }
    auto si = static_cast<unsigned>(pkt.p->stream_index);
    if (si < decoders.size() && decoders[si].c) {
      clocks[si].time(pkt.p, r);
      sink.now = clocks[si].seconds(clocks[si].last_dts - clocks[si].start);
      ++r.packets;
      e = avcodec_send_packet(decoders[si].c, pkt.p);
      if (e < 0 && e != AVERROR(EAGAIN)) note("the decoder refused a packet: " + av_error_text(e));
      drain(decoders[si].c);
    }
    av_packet_unref(pkt.p);
  }
  for (codec_holder& d : decoders) {
    if (!d.c) continue;
    avcodec_send_packet(d.c, nullptr);
    drain(d.c);
  }
  // The libraries' own complaints (damaged slices, lost sync) count as errors too; all
  // in the order of their playing time ("H:MM:SS.mmm: ..." sorts as text).
  r.decode_errors += sink.count;
  r.decode_messages.insert(r.decode_messages.end(), sink.kept.begin(), sink.kept.end());
  std::stable_sort(r.decode_messages.begin(), r.decode_messages.end());
  if (r.decode_messages.size() > messages_kept) r.decode_messages.resize(messages_kept);
  return r;
}

std::string media_library_versions() {
  auto v = [](unsigned n) {
    return std::to_string(AV_VERSION_MAJOR(n)) + "." + std::to_string(AV_VERSION_MINOR(n)) + "." +
           std::to_string(AV_VERSION_MICRO(n));
  };
  return "libavformat " + v(avformat_version()) + ", libavcodec " + v(avcodec_version()) +
         ", libavutil " + v(avutil_version()) + ", libswscale " + v(swscale_version());
}
