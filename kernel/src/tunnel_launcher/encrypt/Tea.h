#pragma once

#include "jx/core/Binary.h"
#include "jx/core/String.h"

namespace tunnel {

// The payload cipher: TEA with 16 rounds over 8-byte blocks, little-endian words.
//
// Enciphered layout: blocks(8 x n) padcount(1)
//   blocks   = plain bytes followed by p bytes of '-' (0x2D), enciphered block by block
//   padcount = p, 0..7, so that plain length + p is a multiple of 8
// An empty plain text enciphers to an empty output (no pad-count byte).
//
// key must hold exactly 16 bytes, otherwise both fail. On failure out is empty. Stateless; any thread.
bool teaEncrypt(jx::core::Binary& out, const jx::core::Binary& plain, const jx::core::Binary& key);
// The pad bytes are not checked; a pad count other than 0..7, or longer than the data, fails.
bool teaDecrypt(jx::core::Binary& out, const jx::core::Binary& cipher, const jx::core::Binary& key);

// The 16-byte key for a password text: the 9th to the 24th digit of the lower-case hex MD5 of its UTF-8
// bytes, as ASCII.
jx::core::Binary deriveKey(const jx::core::String& password);

}  // namespace tunnel
