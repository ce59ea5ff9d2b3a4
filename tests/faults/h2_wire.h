// An HTTP/2 client that writes raw frames, for shapes no well-behaved client sends: resets right
// behind a request, a window that never opens, floods, frames on the wrong stream. Header blocks
// are HPACK-coded with nghttp2's own coder; replies are read frame by frame.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http2_connection.h"
#include "support/raw_client.h"

namespace tarnwick::faults {

// One decoded frame. stream has the reserved top bit cleared, and payload is exactly the length
// the header announced.
struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

// Builds the 9-byte frame header: a 24-bit big-endian length, then type, flags, and a 32-bit
// stream id, followed by the payload. For example, a 300-byte payload starts with the bytes 0x00
// 0x01 0x2C. A payload over 16 MiB would lose its high length bits.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                            std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

// Big-endian, as all multi-byte HTTP/2 fields are. For example, 1 gives three zero bytes and then
// 0x01.
inline std::string h2_u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

// Needs at least 4 bytes. Callers check payload sizes first, or pass the slice of a frame header
// that always has them.
inline std::uint32_t h2_read_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// Each entry is 6 bytes: a 16-bit id and then a 32-bit value. An empty list gives an empty
// SETTINGS frame on stream 0, which is still a valid preface.
inline std::string h2_settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& list) {
  std::string payload;
  for (const auto& [id, value] : list) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id);
    payload += h2_u32(value);
  }
  return h2_frame(NGHTTP2_SETTINGS, 0, 0, payload);
}

// RST_STREAM carries only the 4-byte error code.
inline std::string h2_rst(std::int32_t stream, std::uint32_t code) {
  return h2_frame(NGHTTP2_RST_STREAM, 0, stream, h2_u32(code));
}

// The increment is sent as given, top bit included, so a test can send an increment of zero or one
// that would overflow the window.
inline std::string h2_window_update(std::int32_t stream, std::uint32_t increment) {
  return h2_frame(NGHTTP2_WINDOW_UPDATE, 0, stream, h2_u32(increment));
}

// Only END_STREAM is ever set. No padding is added.
inline std::string h2_data(std::int32_t stream, std::string_view bytes, bool end_stream) {
  return h2_frame(NGHTTP2_DATA, end_stream ? NGHTTP2_FLAG_END_STREAM : 0, stream, bytes);
}

// Tests build frames with the free functions or with headers(), write them through raw, and read
// replies with read_until. Each frame read is recorded into the public maps, so a test can check
// statuses, resets, data and window updates for each stream.
class H2Client {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Connects and sends the preface with `settings`.
  explicit H2Client(unsigned short port,
                    const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {},
                    int receive_buffer = 0)
      : raw(port, receive_buffer) {
    nghttp2_hd_deflater* deflater = nullptr;
    // 4096 is the default HPACK table size the server starts from.
    nghttp2_hd_deflate_new(&deflater, 4096);
    deflater_.reset(deflater);
    nghttp2_hd_inflater* inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    inflater_.reset(inflater);
    // The preface and settings go in one write, so the server sees both before any request the
    // test sends.
    raw.send(std::string(server::kHttp2Preface) + h2_settings(settings));
  }

  // Public, so a test can write any bytes, including frames that break the protocol.
  testing::RawClient raw;

  // A request's header block: one HEADERS frame, then CONTINUATION frames beyond 16 KiB.
  std::string headers(std::int32_t stream, const Fields& fields, bool end_stream) {
    // Each nghttp2_nv points into the strings of fields without a copy, so fields must stay alive
    // through the deflate call below.
    std::vector<nghttp2_nv> list;
    for (const auto& [name, value] : fields)
      list.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
    // The bound is the largest size the encoder can produce, so one call always fits.
    std::string block(nghttp2_hd_deflate_bound(deflater_.get(), list.data(), list.size()), '\0');
    const auto n =
        nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<std::uint8_t*>(block.data()),
                              block.size(), list.data(), list.size());
    // The deflater keeps a dynamic table across calls, so blocks must reach the server in the
    // order they were built, or it decodes later ones wrongly. A failed encoding gives an empty
    // block.
    block.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    constexpr std::size_t kMaxFrame = 16384;
    std::string out;
    // Because the test is at == 0 || ..., an empty block still gives one HEADERS frame. For
    // example, a 40000-byte block becomes HEADERS at 0, then CONTINUATION at 16384 and 32768. Only
    // the last of these gets END_HEADERS, since 32768 + 16384 >= 40000.
    for (std::size_t at = 0; at == 0 || at < block.size(); at += kMaxFrame) {
      const bool first = at == 0;
      const bool last = at + kMaxFrame >= block.size();
      std::uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : 0;
      // END_STREAM belongs only on the HEADERS frame, never on a CONTINUATION.
      if (first && end_stream) flags |= NGHTTP2_FLAG_END_STREAM;
      out += h2_frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                      std::string_view(block).substr(at, kMaxFrame));
    }
    return out;
  }

  static Fields request(std::string_view method, std::string_view path, Fields extra = {}) {
    // Pseudo-headers come first and extra fields go after them, as HTTP/2 requires of a request's
    // header block.
    Fields fields{{":method", std::string(method)},
                  {":scheme", "http"},
                  {":authority", "127.0.0.1"},
                  {":path", std::string(path)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
  }

  // Reads frames until `done` holds for one of them, the connection ends or `wait` runs out;
  // true when `done` held. Every frame read is recorded below.
  bool read_until(const std::function<bool(const H2Frame&)>& done, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Frames already buffered are handled first, so one left over from an earlier call can
      // satisfy done without waiting.
      while (auto frame = next_frame()) {
        record(*frame);
        // With an empty done this reads until end of file or the deadline and returns false. Every
        // frame is still recorded.
        if (done && done(*frame)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || raw.eof()) return false;
      // Reads in slices of at most 50 ms, so the deadline and end of file are checked often.
      in_ += raw.read_for(std::min(left, std::chrono::milliseconds(50)));
    }
  }

  // Sends as much of `bytes` as the peer takes before it stops taking for `stall`; the count.
  std::size_t send_until_stalled(std::string_view bytes, std::chrono::milliseconds stall) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd p{raw.fd(), POLLOUT, 0};
      // A poll that times out after stall, or fails, ends the loop with what has been sent so far.
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
      const ssize_t n =
          ::send(raw.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  bool read_goaway(std::chrono::milliseconds wait) {
    return read_until([](const H2Frame& f) { return f.type == NGHTTP2_GOAWAY; }, wait);
  }
  bool read_end_of(std::int32_t stream, std::chrono::milliseconds wait) {
    return read_until(
        [stream](const H2Frame& f) {
          // Matches RST_STREAM on the stream, or any of its frames with END_STREAM set, whether
          // DATA or HEADERS.
          return f.stream == stream &&
                 (f.type == NGHTTP2_RST_STREAM || (f.flags & NGHTTP2_FLAG_END_STREAM) != 0);
        },
        wait);
  }

  // Holds the error code of the last GOAWAY seen.
  std::optional<std::uint32_t> goaway_code;
  std::map<std::int32_t, unsigned> status;
  // Holds the latest code per stream, so a second reset overwrites the first.
  std::map<std::int32_t, std::uint32_t> reset_code;
  std::map<std::int32_t, std::size_t> data_bytes;
  bool keep_data = false;  // then `data` holds each stream's DATA payloads, in order
  std::map<std::int32_t, std::string> data;
  // Sums the increments with the reserved bit masked off. For example, updates of 100 and 200 on
  // stream 1 give 300.
  std::map<std::int32_t, std::int64_t> window_updates;  // stream 0: the connection
  // Starts at 65535, the HTTP/2 default, and follows any SETTINGS_INITIAL_WINDOW_SIZE the server
  // sends.
  std::uint32_t peer_initial_window = 65535;

 private:
  struct DeflaterDeleter {
    void operator()(nghttp2_hd_deflater* d) const { nghttp2_hd_deflate_del(d); }
  };
  struct InflaterDeleter {
    void operator()(nghttp2_hd_inflater* i) const { nghttp2_hd_inflate_del(i); }
  };

  std::optional<H2Frame> next_frame() {
    // A partial header or payload stays in in_ until more bytes arrive.
    if (in_.size() < 9) return std::nullopt;
    const std::size_t length = static_cast<std::uint8_t>(in_[0]) << 16 |
                               static_cast<std::uint8_t>(in_[1]) << 8 |
                               static_cast<std::uint8_t>(in_[2]);
    if (in_.size() < 9 + length) return std::nullopt;
    H2Frame frame;
    frame.type = static_cast<std::uint8_t>(in_[3]);
    frame.flags = static_cast<std::uint8_t>(in_[4]);
    frame.stream =
        static_cast<std::int32_t>(h2_read_u32(std::string_view(in_).substr(5)) & 0x7fffffff);
    frame.payload = in_.substr(9, length);
    in_.erase(0, 9 + length);
    return frame;
  }

  // Every HEADERS frame goes through the inflater, so its dynamic table stays in step with the
  // server's encoder, even when no status is needed.
  void record(const H2Frame& frame) {
    switch (frame.type) {
      case NGHTTP2_GOAWAY:
        // The GOAWAY payload starts with the last stream id; the error code follows at offset 4.
        if (frame.payload.size() >= 8)
          goaway_code = h2_read_u32(std::string_view(frame.payload).substr(4));
        break;
      case NGHTTP2_RST_STREAM:
        if (frame.payload.size() >= 4) reset_code[frame.stream] = h2_read_u32(frame.payload);
        break;
      case NGHTTP2_DATA:
        data_bytes[frame.stream] += frame.payload.size();
        if (keep_data) data[frame.stream] += frame.payload;
        break;
      case NGHTTP2_WINDOW_UPDATE:
        if (frame.payload.size() >= 4)
          window_updates[frame.stream] += h2_read_u32(frame.payload) & 0x7fffffff;
        break;
      case NGHTTP2_HEADERS:
        decode_status(frame);
        break;
      case NGHTTP2_SETTINGS:
        // A non-ACK SETTINGS frame is answered with an ACK, as HTTP/2 requires, so the server does
        // not time the connection out for lack of one.
        if ((frame.flags & NGHTTP2_FLAG_ACK) == 0)
          raw.send(h2_frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
        // Scans each whole 6-byte entry. An id whose high byte is 0 and low byte matches
        // INITIAL_WINDOW_SIZE updates peer_initial_window.
        for (std::size_t i = 0; i + 6 <= frame.payload.size(); i += 6)
          if (frame.payload[i] == 0 && frame.payload[i + 1] == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE)
            peer_initial_window = h2_read_u32(std::string_view(frame.payload).substr(i + 2));
        break;
      default:
        break;
    }
  }

  void decode_status(const H2Frame& frame) {
    auto* in = reinterpret_cast<const std::uint8_t*>(frame.payload.data());
    std::size_t left = frame.payload.size();
    for (;;) {
      nghttp2_nv field{};
      int flags = 0;
      // The final argument 1 tells the inflater this frame's payload is the end of the header
      // block.
      const auto n = nghttp2_hd_inflate_hd2(inflater_.get(), &field, &flags, in, left, 1);
      // On a decoding error the method stops, and the stream's status stays unset.
      if (n < 0) return;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
        if (name == ":status")
          status[frame.stream] = static_cast<unsigned>(
              std::stoul(std::string(reinterpret_cast<const char*>(field.value), field.valuelen)));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // The inflater has to be reset between blocks before it decodes the next one.
        nghttp2_hd_inflate_end_headers(inflater_.get());
        return;
      }
      // Stops when nothing was consumed and nothing is left, so the loop cannot spin.
      if (n == 0 && left == 0) return;
    }
  }

  std::unique_ptr<nghttp2_hd_deflater, DeflaterDeleter> deflater_;
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater_;
  // Holds bytes received but not yet parsed into frames. next_frame consumes from its front.
  std::string in_;
};

}  // namespace tarnwick::faults
