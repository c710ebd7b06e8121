#include "whatsapp/net/parsed_size.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <string>
#include <unordered_map>

namespace ferrylink::whatsapp::net {

namespace {

namespace pb = google::protobuf;
using WFL = pb::internal::WireFormatLite;

// Parsing refuses messages nested deeper than this; so does the count.
constexpr int kMaxDepth = 100;
// A repeated element's slot in its field (twice a pointer: the field's
// array grows by doubling); an unknown field's record in the message's
// unknown field set.
constexpr std::size_t kSlot = 2 * sizeof(void*);
// A heap string's header and the allocator's rounding of its characters.
constexpr std::size_t kStringHeader = sizeof(std::string) + 16;
constexpr std::size_t kUnknownRecord = 48;

class Counter {
 public:
  Counter(std::size_t size, std::size_t limit) : size_(size), limit_(limit) {}

  std::size_t total() const { return total_; }

  // Counts the top message's own object.
  void Root(const pb::Descriptor& type) { total_ += ObjectSize(type); }

  // Counts one message's fields up to the end of `in` (or its current
  // limit). False when the bytes are malformed.
  bool Message(pb::io::CodedInputStream& in, const pb::Descriptor& type, int depth) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      if (total_ > limit_) return true;  // the caller stops here
      std::uint32_t tag = in.ReadTag();
      // The end of this message: its length, or the end of the bytes at the top.
      if (tag == 0) return depth > 0 ? in.BytesUntilLimit() == 0 : Remaining(in) == 0;
      const WFL::WireType wire = WFL::GetTagWireType(tag);
      const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(WFL::GetTagFieldNumber(tag)));
      // A known field sent with another wire type than its own (packed
      // scalars aside) is kept as an unknown one by the parser.
      if (field != nullptr && wire != WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(field->type())) &&
          !(wire == WFL::WIRETYPE_LENGTH_DELIMITED && field->is_packable())) {
        field = nullptr;
      }
      const bool repeated = field != nullptr && field->is_repeated();
      switch (wire) {
        case WFL::WIRETYPE_VARINT: {
          std::uint64_t v;
          if (!in.ReadVarint64(&v)) return false;
          Scalar(field, repeated);
          break;
        }
        case WFL::WIRETYPE_FIXED64: {
          std::uint64_t v;
          if (!in.ReadLittleEndian64(&v)) return false;
          Scalar(field, repeated);
          break;
        }
        case WFL::WIRETYPE_FIXED32: {
          std::uint32_t v;
          if (!in.ReadLittleEndian32(&v)) return false;
          Scalar(field, repeated);
          break;
        }
        case WFL::WIRETYPE_LENGTH_DELIMITED: {
          std::uint32_t len;
          if (!in.ReadVarint32(&len)) return false;
          if (len > Remaining(in) || (depth > 0 && static_cast<int>(len) > in.BytesUntilLimit())) return false;
          if (field != nullptr && field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
            total_ += ObjectSize(*field->message_type()) + (repeated ? kSlot : 0);
            auto limit = in.PushLimit(static_cast<int>(len));
            bool ok = Message(in, *field->message_type(), depth + 1);
            in.PopLimit(limit);
            if (!ok) return false;
            break;
          }
          if (field == nullptr) {
            total_ += kUnknownRecord + kStringHeader + len;
          } else if (field->type() == pb::FieldDescriptor::TYPE_STRING ||
                     field->type() == pb::FieldDescriptor::TYPE_BYTES) {
            total_ += kStringHeader + len + (repeated ? kSlot : 0);
          } else {
            // Packed scalars: at least a byte each on the wire, at most 8
            // bytes each in memory, in an array that grows by doubling.
            total_ += 16 * static_cast<std::size_t>(len);
          }
          if (!in.Skip(static_cast<int>(len))) return false;
          break;
        }
        case WFL::WIRETYPE_START_GROUP: {
          // Only as an unknown field: kept whole.
          int before = in.CurrentPosition();
          if (!WFL::SkipField(&in, tag)) return false;
          total_ += kUnknownRecord + static_cast<std::size_t>(in.CurrentPosition() - before);
          break;
        }
        default:
          return false;
      }
    }
  }

 private:
  std::size_t Remaining(const pb::io::CodedInputStream& in) const {
    return size_ - static_cast<std::size_t>(in.CurrentPosition());
  }

  void Scalar(const pb::FieldDescriptor* field, bool repeated) {
    if (field == nullptr) {
      total_ += kUnknownRecord;
    } else if (repeated) {
      total_ += 16;  // 8 bytes at most, in an array that grows by doubling
    }
  }

  // The size of an empty message of `type`: what each nested or repeated
  // one takes before its own fields.
  std::size_t ObjectSize(const pb::Descriptor& type) {
    auto [it, fresh] = sizes_.try_emplace(&type, 0);
    if (fresh) {
      const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(&type);
      it->second = prototype != nullptr ? prototype->SpaceUsedLong() : kUnknownRecord;
    }
    return it->second;
  }

  const std::size_t size_;  // of all the bytes
  const std::size_t limit_;
  std::size_t total_ = 0;
  std::unordered_map<const pb::Descriptor*, std::size_t> sizes_;
};

}  // namespace

std::optional<std::size_t> EstimateParsedSize(std::string_view bytes, const google::protobuf::Descriptor& type,
                                              std::size_t limit) {
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  Counter counter(bytes.size(), limit);
  counter.Root(type);
  if (!counter.Message(in, type, 0)) return std::nullopt;
  return counter.total();
}

base::Error CheckParsedSize(std::string_view bytes, const google::protobuf::MessageLite& msg, std::size_t limit) {
  const auto* full = dynamic_cast<const pb::Message*>(&msg);
  if (full == nullptr) return base::Error();
  auto size = EstimateParsedSize(bytes, *full->GetDescriptor(), limit);
  if (!size) return base::Error::New("malformed frame");
  if (*size > limit)
    return base::Error::New("frame too large once parsed: more than " + std::to_string(limit) + " bytes");
  return base::Error();
}

}  // namespace ferrylink::whatsapp::net
