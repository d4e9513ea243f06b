/*
 * Turns every write-ahead log error into readable text: each error type's message() visits its
 * variant with an Overload of lambdas, one per case, and a wrapped error (writer, reader, segment
 * header or IoError) adds its own complete message after a fixed prefix. Helpers in the anonymous
 * namespace print numbers in decimal or zero-padded hex and give WriterError and WalError the same
 * wording for oversized payloads and I/O failures.
 */
#include "wal/wal_error.h"

#include <cinttypes>
#include <cstdio>

#include "overload.h"
#include "wal/record.h"

namespace qorva::wal {
namespace {

std::string dec(std::uint64_t v) { return std::to_string(v); }

std::string hex64(std::uint64_t v) {
  char buf[32];
  // "0x" plus 16 hex digits plus the terminator is 19 bytes, well inside the buffer; 255 prints as
  // "0x00000000000000ff".
  std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
  return buf;
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  // Padded to 8 digits, so 255 prints as "0x000000ff" (11 bytes with the terminator).
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

std::string payload_too_large(std::uint64_t len) {
  // WriterError and WalError both use this, so an oversized payload reads the same whichever layer
  // reports it.
  return "payload too large: " + dec(len) + " > MAX_PAYLOAD_LEN (" + dec(kMaxPayloadLen) + ")";
}

std::string io(const IoError& e) { return "I/O error: " + e.text(); }

}  // namespace

std::string WriterError::message() const {
  return std::visit(Overload{
                        [](const PayloadTooLarge& e) { return payload_too_large(e.len); },
                        [](const NonMonotonic& e) {
                          return "cursor must be monotonic: tried to append " + dec(e.cursor) +
                                 " after pending_cursor was " + dec(e.pending_cursor);
                        },
                        [](const Io& e) { return io(e.error); },
                    },
                    value);
}

std::string SegmentHeaderError::message() const {
  return std::visit(
      Overload{
          [](const Magic& e) {
            return "segment magic mismatch: got " + hex64(e.found) + ", want " + hex64(kSegmentMagic);
          },
          [](const Version& e) {
            return "segment version " + dec(e.found) + " not supported (this build speaks " + dec(kSegmentVersion) +
                   ")";
          },
          [](const Truncated& e) { return "segment header truncated: " + dec(e.size) + " bytes < " + dec(kHeaderLen); },
      },
      value);
}

std::string SegmentReadError::message() const {
  return std::visit(Overload{
                        [](const Io& e) { return io(e.error); },
                        [](const Header& e) { return "segment header: " + e.error.message(); },
                        [](const RecordLen& e) {
                          // AboveMax breaks out to the shared return below, which also catches any
                          // Fault value the switch does not name, so the lambda always returns a
                          // string.
                          switch (e.fault) {
                            case RecordLen::Fault::BelowMin:
                              return "record_len " + dec(e.len) + " below minimum (28)";
                            case RecordLen::Fault::PayloadMismatch:
                              return "record_len " + dec(e.len) + " does not match payload_len " + dec(e.payload_len) +
                                     " + 28";
                            case RecordLen::Fault::AboveMax:
                              break;
                          }
                          return "record_len " + dec(e.len) + " exceeds MAX_RECORD_LEN (" + dec(kMaxRecordLen) + ")";
                        },
                        [](const Crc& e) {
                          // The stored and computed checksums are printed in hex and the offset in
                          // decimal.
                          return "CRC mismatch at offset " + dec(e.offset) + ": stored " + hex32(e.stored) +
                                 ", computed " + hex32(e.computed);
                        },
                        [](const ShortRead& e) {
                          return "short read at offset " + dec(e.offset) + ": needed " + dec(e.missing) + " more bytes";
                        },
                    },
                    value);
}

std::string WalError::message() const {
  return std::visit(
      Overload{
          [](const Io& e) { return io(e.error); },
          [](const Writer& e) { return "segment writer: " + e.error.message(); },
          [](const Reader& e) { return "segment reader: " + e.error.message(); },
          [](const CursorTooOld& e) {
            return "cursor " + dec(e.cursor) + " is older than the oldest in-WAL slot (" + dec(e.oldest) + ")";
          },
          [](const FlusherDied&) {
            // Wrapped in std::string because std::visit needs every lambda to return the same
            // type, and a bare literal would make this one return const char*.
            return std::string("WAL flusher thread died; further appends would silently lose durability");
          },
          [](const PayloadTooLarge& e) { return payload_too_large(e.len); },
          [](const RecordsMissing& e) {
            // For example, expected 5 and found 8 gives "I/O error: log record 8 found where 5 was
            // expected".
            return "I/O error: log record " + dec(e.found) + " found where " + dec(e.expected) + " was expected";
          },
      },
      value);
}

}  // namespace qorva::wal
