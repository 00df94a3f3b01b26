#include "bsdiff.hpp"

#include "codec.hpp"
#include "common/text.hpp"

#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

namespace mkpatch {

namespace {

using Index = std::int64_t;

// The format's 8-byte number: magnitude little-endian, sign in bit 7 of the last byte.
void put_number(Index x, std::uint8_t* buf) {
  std::uint64_t y = x < 0 ? static_cast<std::uint64_t>(-x) : static_cast<std::uint64_t>(x);
  for (int i = 0; i < 8; ++i) {
    buf[i] = static_cast<std::uint8_t>(y & 0xff);
    y >>= 8;
  }
  if (x < 0) buf[7] |= 0x80;
}

void put_le32(std::uint32_t v, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// How many bytes a and b have in common from their start; eight at a time while they agree.
Index match_length(const std::uint8_t* a, Index a_size, const std::uint8_t* b, Index b_size) {
  const Index n = std::min(a_size, b_size);
  Index i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      static_assert(std::endian::native == std::endian::little);
      return i + std::countr_zero(x ^ y) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The longest match of `text` among the old file's suffixes, by binary search over the suffix
// array `sa` (old_size + 1 entries, the empty suffix first). Stores the match's old position.
//
// The probes and the answer are bsdiff's: a probe goes down when the suffix compares below the
// text over their common length. What differs is the work per probe: every suffix between the
// two bounds starts with the bytes that both bounds share with the text, so a probe compares
// only from there on, and the bounds' match lengths are known when the search ends.
Index search(const std::vector<saidx_t>& sa, const std::uint8_t* old_data, Index old_size,
             const std::uint8_t* text, Index text_size, Index* pos) {
  Index st = 0, en = old_size;
  Index match_st = 0;   // sa[st] is the empty suffix at first: it matches nothing
  Index match_en = -1;  // not known until en moves
  while (en - st >= 2) {
    const Index mid = st + (en - st) / 2;
    // The next probe is one of these two; fetch both while this one is compared.
    __builtin_prefetch(&sa[st + (mid - st) / 2]);
    __builtin_prefetch(&sa[mid + (en - mid) / 2]);
    const Index suffix = sa[mid];
    const Index known = std::min(match_st, std::max<Index>(match_en, 0));
    const Index len = std::min(old_size - suffix, text_size);
    const Index m =
        known + match_length(old_data + suffix + known, len - known, text + known, len - known);
    if (m < len && old_data[suffix + m] < text[m]) {
      st = mid;
      match_st = m;
    } else {
      en = mid;
      match_en = m;
    }
  }
  if (match_en < 0) match_en = match_length(old_data + sa[en], old_size - sa[en], text, text_size);
  if (match_st > match_en) {
    *pos = sa[st];
    return match_st;
  }
  *pos = sa[en];
  return match_en;
}

// Collects bytes for one compressed stream in a small buffer, so the uncompressed diff and
// extra bytes never exist whole.
class StreamOut {
 public:
  void put(std::uint8_t b) {
    buf_[used_++] = b;
    if (used_ == sizeof buf_) flush();
  }
  void put(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      std::size_t step = std::min(n, sizeof buf_ - used_);
      std::memcpy(buf_ + used_, p, step);
      used_ += step;
      p += step;
      n -= step;
      if (used_ == sizeof buf_) flush();
    }
  }
  std::vector<std::uint8_t>& finish() {
    flush();
    if (!bz_.finish()) throw DiffError("bzip2 stream too large");
    return bz_.output();
  }

 private:
  void flush() {
    if (used_ > 0 && !bz_.write(buf_, used_)) throw DiffError("bzip2 stream too large");
    used_ = 0;
  }
  Bz2Writer bz_;
  std::uint8_t buf_[64 * 1024];
  std::size_t used_ = 0;
};

}  // namespace

std::vector<std::uint8_t> make_bsdiff(std::span<const std::uint8_t> old_span,
                                      std::span<const std::uint8_t> new_span) {
  if (old_span.size() > kMaxDiffInput || new_span.size() > kMaxDiffInput) {
    throw DiffError("file too large for a binary diff (2 GiB or more)");
  }
  const std::uint8_t* old_data = old_span.data();
  const std::uint8_t* new_data = new_span.data();
  const Index old_size = static_cast<Index>(old_span.size());
  const Index new_size = static_cast<Index>(new_span.size());

  // Suffix array with the empty suffix in front, as bsdiff's search expects.
  std::vector<saidx_t> sa(static_cast<std::size_t>(old_size) + 1);
  sa[0] = static_cast<saidx_t>(old_size);
  if (old_size > 0 && divsufsort(old_data, sa.data() + 1, static_cast<saidx_t>(old_size)) != 0) {
    throw DiffError("suffix sorting failed");
  }

  auto ctrl = std::make_unique<StreamOut>();
  auto diff = std::make_unique<StreamOut>();
  auto extra = std::make_unique<StreamOut>();

  auto old_at = [&](Index i) { return i >= 0 && i < old_size; };

  Index scan = 0, len = 0, pos = 0;
  Index last_scan = 0, last_pos = 0, last_offset = 0;
  while (scan < new_size) {
    Index old_score = 0;
    Index scsc = scan += len;
    for (; scan < new_size; ++scan) {
      len = search(sa, old_data, old_size, new_data + scan, new_size - scan, &pos);
      for (; scsc < scan + len; ++scsc) {
        if (old_at(scsc + last_offset) && old_data[scsc + last_offset] == new_data[scsc]) {
          ++old_score;
        }
      }
      if ((len == old_score && len != 0) || len > old_score + 8) break;
      if (old_at(scan + last_offset) && old_data[scan + last_offset] == new_data[scan]) {
        --old_score;
      }
    }

    if (len != old_score || scan == new_size) {
      // Extend the previous match forwards ...
      Index s = 0, sf = 0, len_f = 0;
      for (Index i = 0; last_scan + i < scan && last_pos + i < old_size;) {
        if (old_data[last_pos + i] == new_data[last_scan + i]) ++s;
        ++i;
        if (s * 2 - i > sf * 2 - len_f) {
          sf = s;
          len_f = i;
        }
      }
      // ... and the new one backwards ...
      Index len_b = 0;
      if (scan < new_size) {
        Index sb = 0;
        s = 0;
        for (Index i = 1; scan >= last_scan + i && pos >= i; ++i) {
          if (old_data[pos - i] == new_data[scan - i]) ++s;
          if (s * 2 - i > sb * 2 - len_b) {
            sb = s;
            len_b = i;
          }
        }
      }
      // ... and split an overlap where the two agree best.
      if (last_scan + len_f > scan - len_b) {
        Index overlap = (last_scan + len_f) - (scan - len_b);
        Index ss = 0, len_s = 0;
        s = 0;
        for (Index i = 0; i < overlap; ++i) {
          if (new_data[last_scan + len_f - overlap + i] ==
              old_data[last_pos + len_f - overlap + i]) {
            ++s;
          }
          if (new_data[scan - len_b + i] == old_data[pos - len_b + i]) --s;
          if (s > ss) {
            ss = s;
            len_s = i + 1;
          }
        }
        len_f += len_s - overlap;
        len_b -= len_s;
      }

      for (Index i = 0; i < len_f; ++i) {
        diff->put(static_cast<std::uint8_t>(new_data[last_scan + i] - old_data[last_pos + i]));
      }
      Index extra_len = (scan - len_b) - (last_scan + len_f);
      extra->put(new_data + last_scan + len_f, static_cast<std::size_t>(extra_len));

      std::uint8_t triple[24];
      put_number(len_f, triple);
      put_number(extra_len, triple + 8);
      put_number((pos - len_b) - (last_pos + len_f), triple + 16);
      ctrl->put(triple, sizeof triple);

      last_scan = scan - len_b;
      last_pos = pos - len_b;
      last_offset = pos - scan;
    }
  }
  sa.clear();
  sa.shrink_to_fit();

  std::vector<std::uint8_t>& c = ctrl->finish();
  std::vector<std::uint8_t>& d = diff->finish();
  std::vector<std::uint8_t>& e = extra->finish();
  if (32 + c.size() + d.size() + e.size() + 8 > kMaxDiffInput) {
    throw DiffError("binary diff too large (2 GiB or more)");
  }
  std::vector<std::uint8_t> out(32);
  std::memcpy(out.data(), "BSDIFF40", 8);
  put_number(static_cast<Index>(c.size()), out.data() + 8);
  put_number(static_cast<Index>(d.size()), out.data() + 16);
  put_number(new_size, out.data() + 24);
  out.reserve(32 + c.size() + d.size() + e.size() + 8);
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), d.begin(), d.end());
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::vector<std::uint8_t> make_bsdiff_crc2(std::span<const std::uint8_t> old_data,
                                           std::span<const std::uint8_t> new_data) {
  std::vector<std::uint8_t> out = make_bsdiff(old_data, new_data);
  put_le32(common::crc32(new_data.data(), new_data.size()), out);
  put_le32(common::crc32(old_data.data(), old_data.size()), out);
  return out;
}

}  // namespace mkpatch
