// Streams of length-prefixed messages as bytes, for the tests of receive
// framing: each message starts with its own length (prefix included) in
// little-endian order, then a body made from a tag, so that messages of one
// length still differ. Portable (the core's tests also build natively), and
// generic over the byte vector: the reliability suite keeps its streams in
// pages of their own, outside the heaps.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace test_support {

template <typename Bytes>
void AppendU32(Bytes& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A message of `length` bytes, at least 4.
template <typename Bytes>
Bytes FramedMessage(uint32_t length, uint8_t tag) {
    Bytes bytes;
    AppendU32(bytes, length);
    for (uint32_t i = 4; i < length; ++i) bytes.push_back(static_cast<uint8_t>(tag + i * 7));
    return bytes;
}

template <typename Bytes>
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace test_support
