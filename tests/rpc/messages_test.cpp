// Every message of both services, walked through its field table: the table against the stock
// class generated from rpc/korvel.proto (numbers, names, types, labels), and a round trip of a
// message with every field set through our encoder, the stock reader and writer, and our decoder.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "json/writer.hpp"
#include "korvel.pb.h"
#include "rpc/bytes.hpp"
#include "rpc/checks.hpp"
#include "rpc/session_wire.hpp"
#include "rpc/wire.hpp"

namespace korvel::proto {
namespace rpc_messages_test {
namespace {

namespace pb = google::protobuf;
using codec::Described;
using codec::is_optional;
using codec::is_vector;

const pb::Descriptor* stock_descriptor(std::string_view name) {
    return pb::DescriptorPool::generated_pool()->FindMessageTypeByName("korvel.v1." + std::string(name));
}

template <class T>
::testing::AssertionResult same_scalar_or_message(const pb::FieldDescriptor& f) {
    using FD = pb::FieldDescriptor;
    FD::Type expected = FD::TYPE_GROUP;
    if constexpr (Described<T>) {
        if (f.type() != FD::TYPE_MESSAGE || f.message_type()->name() != MessageTraits<T>::name)
            return ::testing::AssertionFailure() << "not " << MessageTraits<T>::name;
        return ::testing::AssertionSuccess();
    } else if constexpr (std::same_as<T, double>) {
        expected = FD::TYPE_DOUBLE;
    } else if constexpr (std::same_as<T, std::int32_t>) {
        // A code field: int32 or an enumeration, the same on the wire.
        if (f.type() == FD::TYPE_ENUM) return ::testing::AssertionSuccess();
        expected = FD::TYPE_INT32;
    } else if constexpr (std::same_as<T, std::uint32_t>) {
        expected = FD::TYPE_UINT32;
    } else if constexpr (std::same_as<T, std::uint64_t>) {
        expected = FD::TYPE_UINT64;
    } else if constexpr (std::same_as<T, bool>) {
        expected = FD::TYPE_BOOL;
    } else if constexpr (std::same_as<T, std::string>) {
        expected = FD::TYPE_STRING;
    }
    if (f.type() != expected) return ::testing::AssertionFailure() << "stock type " << f.type_name();
    return ::testing::AssertionSuccess();
}

// Whether the stock field has the type and label our member's C++ type stands for.
template <class T>
::testing::AssertionResult same_type(const pb::FieldDescriptor& f) {
    using FD = pb::FieldDescriptor;
    if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
        if (f.is_repeated() || f.type() != FD::TYPE_BYTES)
            return ::testing::AssertionFailure() << "not bytes";
        return ::testing::AssertionSuccess();
    } else if constexpr (is_vector<T>::value) {
        if (!f.is_repeated()) return ::testing::AssertionFailure() << "not repeated";
        return same_scalar_or_message<typename T::value_type>(f);
    } else if constexpr (is_optional<T>::value) {
        if (f.is_repeated() || !f.has_presence()) return ::testing::AssertionFailure() << "has no presence";
        return same_scalar_or_message<typename T::value_type>(f);
    } else if constexpr (Described<T>) {
        // A message the value always holds.
        if (f.is_repeated() || !f.has_presence()) return ::testing::AssertionFailure() << "has no presence";
        return same_scalar_or_message<T>(f);
    } else {
        if (f.is_repeated() || f.has_presence()) return ::testing::AssertionFailure() << "not singular";
        return same_scalar_or_message<T>(f);
    }
}

// A value of every field, none of them a default: negative codes (ten-byte varints), numbers
// above 32 bits, text that is not ASCII, repeated fields of two elements, an empty one among them.
template <class T>
T sample(std::uint32_t n);

// A converted member takes its converter's example (a code or name the core has a variant
// for), or else a sample of its wire type.
template <class M, auto Member, class Conv>
void sample_member(M& m, const Field<Member, Conv>& f) {
    if constexpr (std::is_void_v<Conv>) {
        m.*Member = sample<std::remove_cvref_t<decltype(m.*Member)>>(f.number);
    } else {
        typename Conv::wire wire{};
        if constexpr (requires { Conv::example(); }) {
            wire = Conv::example();
        } else {
            wire = sample<typename Conv::wire>(f.number);
        }
        EXPECT_TRUE(Conv::from_wire(wire, m.*Member)) << f.name;
    }
}

template <Described M>
M sample_message() {
    M m = codec::blank<M>();
    std::apply([&](const auto&... f) { (sample_member(m, f), ...); }, MessageTraits<M>::fields);
    return m;
}

template <class T>
T sample(std::uint32_t n) {
    if constexpr (Described<T>) {
        return sample_message<T>();
    } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
        return {0, 255, static_cast<std::uint8_t>(n)};
    } else if constexpr (is_optional<T>::value) {
        return sample<typename T::value_type>(n);
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
        return {"甲" + std::to_string(n), ""};
    } else if constexpr (is_vector<T>::value) {
        return {sample<typename T::value_type>(n), sample<typename T::value_type>(n + 100)};
    } else if constexpr (std::same_as<T, double>) {
        return -0.25 + n;
    } else if constexpr (std::same_as<T, std::int32_t>) {
        return -static_cast<std::int32_t>(n);
    } else if constexpr (std::same_as<T, std::uint32_t>) {
        return 300 + n;
    } else if constexpr (std::same_as<T, std::uint64_t>) {
        return (std::uint64_t{1} << 40) + n;
    } else if constexpr (std::same_as<T, bool>) {
        return true;
    } else if constexpr (std::same_as<T, std::string>) {
        return "¿" + std::to_string(n) + "?";
    }
}

template <class M>
void check_table(std::set<std::string>& ours) {
    const std::string_view name = MessageTraits<M>::name;
    ours.insert(std::string(name));
    SCOPED_TRACE(name);
    const pb::Descriptor* stock = stock_descriptor(name);
    ASSERT_NE(stock, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(stock->field_count()),
              std::tuple_size_v<decltype(MessageTraits<M>::fields)>);
    std::apply(
        [&](const auto&... f) {
            const auto one = [&](const auto& row) {
                using T = codec::wire_value_t<M, decltype(row)>;
                const pb::FieldDescriptor* field = stock->FindFieldByNumber(static_cast<int>(row.number));
                ASSERT_NE(field, nullptr) << row.name;
                EXPECT_EQ(field->name(), row.name);
                EXPECT_TRUE(same_type<T>(*field)) << row.name;
            };
            (void)one;  // a message without fields
            (one(f), ...);
        },
        MessageTraits<M>::fields);
}

template <class M>
void check_round_trip() {
    const std::string_view name = MessageTraits<M>::name;
    SCOPED_TRACE(name);
    const M m = sample_message<M>();
    std::string bytes;
    encode(m, bytes);
    EXPECT_EQ(bytes.size(), encoded_size(m));
    if (!std::is_same_v<M, EmptyRequest>) {
        EXPECT_FALSE(bytes.empty());
    }

    const pb::Descriptor* descriptor = stock_descriptor(name);
    ASSERT_NE(descriptor, nullptr);
    std::unique_ptr<pb::Message> stock(
        pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    ASSERT_TRUE(stock->ParseFromString(bytes));
    // No field went to the stock reader's unknown ones: every one of ours is one of its.
    EXPECT_TRUE(stock->GetReflection()->GetUnknownFields(*stock).empty());
    EXPECT_EQ(stock->SerializeAsString(), bytes);

    Result<M, DecodeError> back = decode_as<M>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(*back == m);
}

TEST(Messages, EveryTableMatchesTheStockClassAndEveryMethodsMessagesHaveOne) {
    std::set<std::string> ours;
    std::apply([&](auto... m) { (check_table<decltype(m)>(ours), ...); }, AllMessages{});

    // Every message the schema's two services take or give has a table, and every message of
    // the schema is one of them.
    const pb::FileDescriptor* file = korvel::v1::StateReply::descriptor()->file();
    std::set<std::string> used;
    for (const char* service : {"Microscope", "Session"}) {
        const pb::ServiceDescriptor* s = file->FindServiceByName(service);
        ASSERT_NE(s, nullptr) << service;
        for (int i = 0; i < s->method_count(); ++i) {
            used.insert(s->method(i)->input_type()->name());
            used.insert(s->method(i)->output_type()->name());
        }
    }
    for (const std::string& name : used) EXPECT_TRUE(ours.count(name)) << name;
    EXPECT_EQ(ours.size(), static_cast<std::size_t>(file->message_type_count()));
    for (int i = 0; i < file->message_type_count(); ++i)
        EXPECT_TRUE(ours.count(file->message_type(i)->name()));
}

TEST(Messages, EveryMessageRoundTripsThroughTheStockClass) {
    std::apply([](auto... m) { (check_round_trip<decltype(m)>(), ...); }, AllMessages{});
}

// Proto3 readers take a packable field both packed and one element at a time.
TEST(Messages, RepeatedScalarsReadPackedOrNot) {
    using namespace std::string_literals;
    std::string bytes;
    // species (6): packed [1, 5], then one element 3 on its own.
    bytes += "\x32\x02\x01\x05"s;
    bytes += "\x30\x03"s;
    const Result<PresetsReply, DecodeError> r = decode_as<PresetsReply>(bytes);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->species, (std::vector<korvel::IonSpecies>{korvel::IonSpecies::xe, korvel::IonSpecies::ga,
                                                           korvel::IonSpecies::o2}));
    EXPECT_EQ(decode_as<PresetsReply>("\x32\x02\x01"s).error().text(),
              "failed to decode Protobuf message: PresetsReply.species: buffer underflow");
}

}  // namespace
}  // namespace rpc_messages_test
}  // namespace korvel::proto

namespace korvel::rpc {
namespace rpc_messages_test {
namespace {

// The request read from `bytes` and checked, as a call reads it.
template <class M>
Result<void, Status> checked(const std::string& bytes) {
    KORVEL_TRY(read_request<M>(bytes));
    return {};
}

// The checks of the field tables name the field's whole path, a repeated one without an index,
// and stop at the first failure in table order.
TEST(FieldChecks, RefusalsNameTheFieldsPath) {
    using namespace korvel::testbytes;
    struct Case {
        const char* name;
        Result<void, Status> result;
        std::string field;
        std::string message;
    };
    // Grid 1 with load 3, grid 2 not sent.
    const std::string samples = f_len(1, f_len(1, f_varint(1, 100) + f_varint(3, 3)));
    proto::StartPatterningRequest start;
    start.patterns.resize(2);
    start.patterns[0].shape = 1;
    start.patterns[1].shape = 2;
    start.patterns[1].application = "SI";
    proto::FastForwardRequest ff;
    ff.which = {"stage", "Stage", "x"};
    proto::SystemRequest system;
    system.action = -1;
    const Case cases[] = {
        {"grid1 load", checked<proto::SetSamplesRequest>(samples), "samples.grid1.load", "unknown load"},
        {"second pattern", check_fields(start), "patterns.application", "unknown application file SI"},
        {"ion source", checked<proto::SetMachineRequest>(f_len(1, f_len(5, "neon"))), "machine.ion_source",
         "unknown ion source neon"},
        {"empty preset is the default", checked<proto::SetMachineRequest>(f_len(1, "")), "", ""},
        {"first unknown kind", check_fields(ff), "which", "unknown pending kind Stage"},
        {"negative action", check_fields(system), "action", "unknown action"},
        {"action 0", check_fields(proto::SystemRequest{}), "action", "action required"},
        {"no samples", checked<proto::SetSamplesRequest>(""), "samples", "samples required"},
    };
    for (const Case& c : cases) {
        if (c.message.empty()) {
            EXPECT_TRUE(c.result.ok()) << c.name;
            continue;
        }
        ASSERT_FALSE(c.result.ok()) << c.name;
        EXPECT_EQ(c.result.error().code, StatusCode::invalid_argument) << c.name;
        EXPECT_EQ(c.result.error().field, c.field) << c.name;
        EXPECT_EQ(c.result.error().message, c.message) << c.name;
    }
}

// A code the core has no variant for is kept as sent until the whole request has decoded: a
// later field that does not decode answers first, a later occurrence of the field replaces it,
// and the checks go in table order whatever the wire order.
TEST(FieldChecks, CodesTheCoreHoldsAreCheckedAsSent) {
    using namespace korvel::testbytes;
    const std::string minus_one = key(1, kVarint) + std::string(9, '\xFF') + "\x01";
    struct Case {
        const char* name;
        Result<void, Status> result;
        StatusCode code;
        std::string field;
        std::string message;
    };
    const Case cases[] = {
        {"beam -1", checked<proto::RunAutoFunctionRequest>(minus_one + f_varint(2, 1)),
         StatusCode::invalid_argument, "beam", std::string(proto::kBeamRequired)},
        {"beam -1, then a malformed field",
         checked<proto::RunAutoFunctionRequest>(minus_one + f_double(2, 1.0)), StatusCode::internal,
         "function",
         "failed to decode Protobuf message: RunAutoFunctionRequest.function: invalid wire type: SixtyFourBit "
         "(expected Varint)"},
        {"beam 7 replaced by 2",
         checked<proto::RunAutoFunctionRequest>(f_varint(1, 7) + f_varint(1, 2) + f_varint(2, 1)),
         StatusCode::ok, "", ""},
        {"beam 2 replaced by 7",
         checked<proto::RunAutoFunctionRequest>(f_varint(1, 2) + f_varint(1, 7) + f_varint(2, 1)),
         StatusCode::invalid_argument, "beam", std::string(proto::kBeamRequired)},
        {"grid 2 sent first",
         checked<proto::SetSamplesRequest>(f_len(1, f_len(2, f_varint(3, 9)) + f_len(1, f_varint(2, 9)))),
         StatusCode::invalid_argument, "samples.grid1.film", "unknown film"},
        {"grid 2 not sent", checked<proto::SetSamplesRequest>(f_len(1, f_len(1, ""))),
         StatusCode::invalid_argument, "samples.grid2", "both grids are required"},
    };
    for (const Case& c : cases) {
        if (c.code == StatusCode::ok) {
            EXPECT_TRUE(c.result.ok()) << c.name;
            continue;
        }
        ASSERT_FALSE(c.result.ok()) << c.name;
        EXPECT_EQ(c.result.error().code, c.code) << c.name;
        EXPECT_EQ(c.result.error().field, c.field) << c.name;
        EXPECT_EQ(c.result.error().message, c.message) << c.name;
    }
    const Result<proto::RunAutoFunctionRequest, Status> read =
        read_request<proto::RunAutoFunctionRequest>(f_varint(1, 7) + f_varint(1, 2) + f_varint(2, 3));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, (op::AutoFunction{Beam::ion, AutoFunctionKind::contrast_brightness}));
}

// A value decoded from the wire starts from the wire's defaults, not from the core's: a holder
// sent without a name has none, a machine without a preset is the custom one, a grid without a
// mesh has 0.
TEST(FieldChecks, DecodedCoreValuesStartFromTheWiresDefaults) {
    using namespace korvel::testbytes;
    const Result<proto::StateReply, proto::DecodeError> state =
        proto::decode_as<proto::StateReply>(f_len(7, f_double(2, 0.5)) + f_len(10, f_len(1, "")));
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->holder.name, "");
    EXPECT_EQ(state->samples.grid1, GridConfig{});
    EXPECT_EQ(state->samples.grid2, GridConfig{});
    const Result<proto::SetMachineRequest, Status> machine =
        read_request<proto::SetMachineRequest>(f_len(1, ""));
    ASSERT_TRUE(machine.ok());
    EXPECT_EQ(machine->machine.preset, MachinePreset::custom);
    EXPECT_EQ(machine->machine.ion_source, IonSource::plasma);
}

// A field holding JSON text is its value; text that is no JSON is refused about the field.
TEST(SessionArgs, JsonTextFieldsAreTheirValues) {
    const Result<json::Value, Status> read = json_text_value("recording", R"({"b":1,"a":[]})");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(json::to_compact(*read), R"({"a":[],"b":1})");
    const Result<json::Value, Status> refused = json_text_value("items", "[1,");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, StatusCode::invalid_argument);
    EXPECT_EQ(refused.error().field, "items");
    EXPECT_EQ(refused.error().message.rfind("items: ", 0), 0u) << refused.error().message;
}

TEST(SessionArgs, JsonReplyLeavesAnEmptyTextOut) {
    EXPECT_EQ(encode_json_reply(""), "");
    EXPECT_EQ(encode_json_reply("null"), std::string("\x0A\x04null"));
    // A long text takes a longer length prefix.
    const std::string reply = encode_json_reply(std::string(300, ' '));
    EXPECT_EQ(reply.substr(0, 3), std::string("\x0A\xAC\x02"));
    EXPECT_EQ(reply.size(), 303u);
}

// A request the decoder refuses is INTERNAL with its text, about the field it failed in.
TEST(SessionArgs, DecodeFailuresNameTheirField) {
    using namespace korvel::testbytes;
    const Status s = decode_failure(proto::decode_as<proto::TrainingStartRequest>(f_len(2, "x")).error());
    EXPECT_EQ(s.code, StatusCode::internal);
    EXPECT_EQ(s.message,
              "failed to decode Protobuf message: TrainingStartRequest.seed: "
              "invalid wire type: LengthDelimited (expected Varint)");
    EXPECT_EQ(s.field, "seed");
    const Status nested = decode_failure(
        proto::decode_as<proto::EstimatePatternsRequest>(f_len(1, f_len(2, key(1, kVarint) + varint(1))))
            .error());
    EXPECT_EQ(nested.field, "patterns.centre.x");
}

}  // namespace
}  // namespace rpc_messages_test
}  // namespace korvel::rpc
