/*
 * Converts UTF-16 to and from 8-bit text or UTF-8. The 8-bit pair works unit by unit, so input and
 * output have the same length; the UTF-8 pair works by code point, so lengths differ. Nothing here
 * reports an error: what cannot be converted becomes '?' or U+FFFD.
 */
#include "link/text.h"

#include <array>
#include <cstdint>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace gyrovane::link {

std::string ToAnsi(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
#ifdef _WIN32
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    wchar_t w = static_cast<wchar_t>(c);
    char b = '?';
    BOOL used_default = FALSE;
    // The flag stops Windows from choosing a look-alike letter. With room for one byte only, a
    // character that needs two in the code page fails the call and becomes '?'.
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &w, 1, &b, 1, "?", &used_default) != 1) {
      b = '?';
    }
    out.push_back(b);
  }
#else
  for (char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
#endif
  return out;
}

std::u16string FromAnsi(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
#ifdef _WIN32
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(b);
      continue;
    }
    wchar_t w = L'?';
    // Bytes are converted one at a time, so a two-byte character of the code page is not joined.
    if (MultiByteToWideChar(CP_ACP, 0, &ch, 1, &w, 1) != 1) w = L'?';
    out.push_back(static_cast<char16_t>(w));
  }
#else
  // Through unsigned char first, because a signed char would turn byte 0xE9 into 0xFFE9.
  for (char ch : bytes) out.push_back(static_cast<unsigned char>(ch));
#endif
  return out;
}

std::u16string FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // These defaults stand when no branch below matches: one U+FFFD is written and one byte
    // skipped, so decoding picks up again at the next byte.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    // Tests the bounds before reading, so a sequence cut off at the end counts as malformed.
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
    };
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0 && cont(1)) {
      cp = ((b0 & 0x1Fu) << 6) | bits(1);
      len = 2;
      // An overlong form such as C0 80 is replaced as a whole, since len is already 2.
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = ((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
      len = 3;
      // Overlong again, or a surrogate, which UTF-8 may not encode.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits 0x3D give 0xD83D, the lower ten 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low half is used up here; otherwise the next round would write it again as U+FFFD.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: 3 from the upper bits, 0x29 from the lower six.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace gyrovane::link
