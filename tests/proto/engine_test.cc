// The request messages encode to the exact bytes the engine server expects.

// GCC 12 misreads the inlined copies of short literals into protobuf strings
// as overlapping (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proto/engine.pb.h"
#include "tests/proto/wire_bytes.h"

namespace {

using kvharbor::rpc::testing::Bytes;
using kvharbor::rpc::testing::concat;
using kvharbor::rpc::testing::kMinusOne;

// Each case in the table below builds its message and returns it through this function, so what
// gets compared is the serializer's real output and not a parsed copy. It takes the lite base
// class, which lets one helper serve every request type.
Bytes encode(const google::protobuf::MessageLite& message) {
  // The string needs a name because begin() and end() on the next line must come from the same
  // object; two separate calls would give iterators into two different strings.
  const std::string out = message.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

struct Case {
  const char* name;
  // Runs only when the test reaches the case. Hiding the message type behind a callable lets
  // requests of different types share one table.
  std::function<Bytes()> encode;
  Bytes expected;
};

const Case kCases[] = {
    {"health request is empty", [] { return encode(kvharbor::HealthRequest()); }, {}},
    {"shutdown request is empty", [] { return encode(kvharbor::ShutdownRequest()); }, {}},
    {"query request at its defaults is empty", [] { return encode(kvharbor::QueryRequest()); }, {}},
    {"packed block ids sign-extend negatives",
     [] {
       kvharbor::LoadRequest r;
       // The payload length 13 is 1 byte for 0, 10 for -1 and 2 for 300. 300 splits into the low
       // seven bits 0x2c, sent as 0xac with the continuation bit, and then 0x02.
       for (int id : {0, -1, 300}) r.add_block_ids(id);
       return encode(r);
     },
     concat({{0x32, 13, 0x00}, kMinusOne, {0xac, 0x02}})},
    {"load request in field order",
     [] {
       kvharbor::LoadRequest r;
       r.set_instance_id("i");
       r.set_tp_rank(2);
       r.set_device_id(-1);
       r.set_load_state_shm("s");
       r.add_layer_names("a");
       // An empty element of a repeated field still takes a key and a zero length (0x2a, 0).
       // Dropping it would shift the position of every later element.
       r.add_layer_names("");
       r.add_block_ids(5);
       r.add_block_hashes("");
       r.add_block_hashes("\x01");
       return encode(r);
     },
     concat({{0x0a, 1, 'i', 0x10, 2, 0x18},
             kMinusOne,
             {0x22, 1, 's', 0x2a, 1, 'a', 0x2a, 0, 0x32, 1, 5, 0x3a, 0, 0x3a, 1, 0x01}})},
    {"an empty save layer is still written",
     [] {
       kvharbor::SaveRequest r;
       r.add_saves();
       return encode(r);
     },
     {0x22, 0x00}},
    {"save request with its layers",
     [] {
       kvharbor::SaveRequest r;
       r.set_instance_id("i");
       r.set_tp_rank(1);
       r.set_device_id(3);
       kvharbor::SaveLayer* layer = r.add_saves();
       layer->set_layer_name("L");
       // The -1 alone fills the ten packed bytes announced by 0x12, 10. With three bytes each for
       // the name and the hash, the nested layer comes to 3 + 12 + 3 = 18, the length after 0x22.
       layer->add_block_ids(-1);
       layer->add_block_hashes("h");
       return encode(r);
     },
     concat({{0x0a, 1, 'i', 0x10, 1, 0x18, 3, 0x22, 18, 0x0a, 1, 'L', 0x12, 10},
             kMinusOne,
             {0x1a, 1, 'h'}})},
    {"an empty hash keeps its key",
     [] {
       kvharbor::QueryRequest r;
       r.add_block_hashes("");
       return encode(r);
     },
     {0x12, 0x00}},
    {"unpin request",
     [] {
       kvharbor::UnpinRequest r;
       r.set_instance_id("x");
       r.add_block_hashes("ab");
       return encode(r);
     },
     {0x0a, 1, 'x', 0x12, 2, 'a', 'b'}},
    {"register request with zero integers carries only its texts",
     [] {
       kvharbor::RegisterContextRequest r;
       r.set_instance_id("i");
       r.set_layer_name("l");
       // The explicit length keeps the NUL byte. Built from the literal alone, the string would be
       // empty and the field would vanish from the output.
       r.set_wrapper_bytes(std::string("\0", 1));
       r.set_namespace_("n");
       return encode(r);
     },
     {0x0a, 1, 'i', 0x1a, 1, 'l', 0x22, 1, 0x00, 0x62, 1, 'n'}},
    {"register request fields by number, not by meaning",
     [] {
       kvharbor::RegisterContextRequest r;
       r.set_instance_id("i");
       r.set_device_id(-1);
       r.set_layer_name("l");
       r.set_wrapper_bytes("w");
       r.set_num_blocks(300);
       // From here on, each integer's value equals its field number, so key 0x30 (6 << 3) carries
       // 6 and key 0x68 carries 13. Two swapped fields would therefore show in the bytes.
       r.set_bytes_per_block(6);
       r.set_kv_stride_bytes(7);
       r.set_segments(8);
       r.set_tp_rank(9);
       r.set_tp_size(10);
       r.set_num_layers(11);
       r.set_namespace_("n");
       r.set_world_size(13);
       return encode(r);
     },
     concat({{0x0a, 1, 'i', 0x10}, kMinusOne, {0x1a, 1,    'l',  0x22, 1,    'w', 0x28, 0xac, 0x02,
                                               0x30, 6,    0x38, 7,    0x40, 8,   0x48, 9,    0x50,
                                               10,   0x58, 11,   0x62, 1,    'n', 0x68, 13}})},
    {"unregister request",
     [] {
       kvharbor::UnregisterRequest r;
       r.set_instance_id("gone");
       return encode(r);
     },
     {0x0a, 4, 'g', 'o', 'n', 'e'}},
};

TEST(EngineMessages, RequestsEncodeToExactBytes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.expected);
  }
}

}  // namespace
