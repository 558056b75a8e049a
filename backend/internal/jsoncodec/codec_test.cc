/*
 * Checks the JSON codec in both directions: messages are encoded and compared byte for byte with
 * expected JSON, and JSON is decoded as a plain response, a stream event or a result envelope.
 * Most tests are tables of cases. For decoding, a case's input fills a fresh message, its
 * expectation is parsed from protobuf text format, and the two are compared, or else the error
 * must contain a given fragment. Stream events of the log response are also decoded a second time
 * with their log texts left raw, and both runs must agree. All tests share one descriptor pool and
 * message factory, and the test-only schema must be built into that pool before a message of it
 * can be made.
 */
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"
#include "proto/google/api/http.pb.h"

namespace jsoncodec {
namespace {

using google::protobuf::Message;
using ::testing::HasSubstr;
namespace pb = ov::proto::api::deploy;

// A schema with every integer kind, a field declared out of number order, an
// explicit-presence field and a kind the peer never uses.
constexpr char kKindsFile[] = R"pb(
  name: "kinds.proto"
  package: "codectest"
  syntax: "proto3"
  enum_type {
    name: "Color"
    value { name: "RED" number: 0 }
    value { name: "BLUE" number: 1 }
  }
  message_type {
    name: "Kinds"
    field { name: "z_last" number: 9 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "ZLast" }
    field { name: "i32" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 json_name: "i32" }
    field { name: "i64" number: 2 label: LABEL_OPTIONAL type: TYPE_INT64 json_name: "i64" }
    field { name: "u32" number: 3 label: LABEL_OPTIONAL type: TYPE_UINT32 json_name: "u32" }
    field { name: "s64" number: 4 label: LABEL_OPTIONAL type: TYPE_SINT64 json_name: "s64" }
    field { name: "nums" number: 5 label: LABEL_REPEATED type: TYPE_INT64 json_name: "nums" }
    field {
      name: "opt"
      number: 6
      label: LABEL_OPTIONAL
      type: TYPE_INT32
      json_name: "opt"
      oneof_index: 0
      proto3_optional: true
    }
    field {
      name: "colors"
      number: 7
      label: LABEL_REPEATED
      type: TYPE_ENUM
      type_name: ".codectest.Color"
      json_name: "colors"
    }
    field { name: "ratio" number: 8 label: LABEL_OPTIONAL type: TYPE_DOUBLE json_name: "ratio" }
    oneof_decl { name: "_opt" }
  }
)pb";

// The helpers are static and public so that the free functions Check and CheckRawAlike, which have
// no fixture object, can call them too.
class Codec : public ::testing::Test {
 public:
  // Runs once before the first test of the suite. Types of the test schema exist only in pool_, so
  // New can find codectest.Kinds only after this has succeeded.
  static void SetUpTestSuite() {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kKindsFile, &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }

  // A fresh message of a schema type or of the test schema, by full name.
  static std::unique_ptr<Message> New(const std::string& type) {
    // The compiled schema is asked first, so its messages are instances of the generated classes
    // and share their descriptors. Same depends on that when one side is a local pb:: variable and
    // the other comes from New, because MessageDifferencer compares only messages of one
    // descriptor.
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (d != nullptr) {
      // GetPrototype returns a default instance that the factory keeps. New() makes a separate
      // message from it, which the caller owns.
      return std::unique_ptr<Message>(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    }
    // Reached for names the compiled schema does not know, such as codectest.Kinds. The message is
    // then a dynamic one, laid out at run time from the descriptor.
    d = pool_.FindMessageTypeByName(type);
    EXPECT_NE(d, nullptr) << type;
    return std::unique_ptr<Message>(factory_.GetPrototype(d)->New());
  }

  // Empty text gives an empty message, which is how the tables say that nothing should be set.
  // Text that does not parse is reported as a failure of the test, but the message is still
  // returned.
  static std::unique_ptr<Message> FromText(const std::string& type, const std::string& text) {
    auto m = New(type);
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }

  // Presence counts where the schema tracks it: an empty header differs from no header, and an
  // optional field set to its default differs from an unset one. A plain proto3 field holding 0 or
  // empty text equals an unset one, so expectations may leave it out.
  static bool Same(const Message& a, const Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
  }

  // Must stay declared before factory_, which keeps a pointer to it: members are built in this
  // order and destroyed in reverse. Messages made by the factory must be gone before the factory
  // is.
  static inline google::protobuf::DescriptorPool pool_;
  static inline google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// ---- request bodies ---------------------------------------------------------

TEST_F(Codec, EncodesAPublishRequestExactly) {
  // Fills the request with defaults, nested and repeated messages, and text that needs escaping,
  // so that one expected string covers all of these together.
  pb::PublishServiceReq req;
  req.mutable_header()->set_user_id(0);  // the default: left out
  req.mutable_header()->set_cookie("sid=1; a=<b>");
  req.mutable_header()->set_workspace_key("ws-1");
  req.set_env_name("dev");
  auto* info = req.add_publish_service_infos();
  info->set_service_name("api");
  info->set_version("1.0.0");
  info->set_runtime("ombra-quon");
  info->set_work_dir("./api");
  auto* env = info->add_envs();
  env->set_name("IMAGE");
  env->set_value("reg/api:1.0.0");
  info->add_steps("cd api && make build");
  info->add_steps("echo \"done\"\t");
  // A second element with one field set: it must appear as an object holding just that member,
  // with nothing carried over from the first.
  req.add_publish_service_infos()->set_service_name("web");
  req.set_ssh_key_base64("S0VZ");
  req.set_version_control_url("git@example.com:p/api.git");
  req.set_version_control_ref("main");
  req.set_is_dev(false);  // the default: left out
  req.set_yaml("project: p\nenv:\n  - name: dev\n");

  auto body = EncodeRequest(req);
  ASSERT_TRUE(body) << body.error();
  // The comparison is on the text and not on parsed JSON, so member order, the absence of spaces
  // and the choice of escapes are all fixed here. Neither user_id nor is_dev may appear.
  EXPECT_EQ(*body,
            R"({"header":{"cookie":"sid=1; a=\u003cb\u003e","workspace_key":"ws-1"},)"
            R"("env_name":"dev","publish_service_infos":[{"service_name":"api",)"
            R"("version":"1.0.0","runtime":"ombra-quon","work_dir":"./api",)"
            R"("envs":[{"name":"IMAGE","value":"reg/api:1.0.0"}],)"
            R"("steps":["cd api \u0026\u0026 make build","echo \"done\"\t"]},)"
            R"({"service_name":"web"}],"ssh_key_base64":"S0VZ",)"
            R"("version_control_url":"git@example.com:p/api.git","version_control_ref":"main",)"
            R"("yaml":"project: p\nenv:\n  - name: dev\n"})");
}

TEST_F(Codec, EncodesDefaultsPresenceAndNumbers) {
  struct Case {
    std::string type;
    std::string text;
    std::string want;
  };
  // 64-bit integers are written as bare digits, not quoted as in protobuf's own JSON mapping:
  // 18446744073709551615 is the largest uint64, and 9223372036854775813 is 2^63 + 5, beyond int64
  // and not exact in a double. Enums are written as numbers, so DeployFailed becomes 3. Defaults
  // are dropped from single fields but kept inside arrays, as the 0 in nums and RED in colors
  // show, since dropping an element would shift the others.
  const Case cases[] = {
      {"ov.proto.api.deploy.GetPublishLogReq", "", "{}"},
      // A header that is present but empty is still written.
      {"ov.proto.api.deploy.StopPublishReq", "header {}", R"({"header":{}})"},
      {"ov.proto.api.deploy.GetPublishLogReq",
       R"(header { user_id: 18446744073709551615 } project_id: 9223372036854775813
          stage_starts: "3_120" stage_starts: "4_0")",
       R"({"header":{"user_id":18446744073709551615},"project_id":9223372036854775813,)"
       R"("stage_starts":["3_120","4_0"]})"},
      {"ov.proto.api.deploy.GetWebsiteDeployStatusReq", R"(service: "site" env_name: "prod")",
       R"({"env_name":"prod","service":"site"})"},
      {"ov.proto.api.deploy.PublishServiceRsp", "status: DeployFailed", R"({"status":3})"},
      // Explicit presence: a set empty text is written, an unset one is not.
      {"ov.proto.api.header.Rsp", R"(code: -2 seq: "")", R"({"code":-2,"seq":""})"},
      {"ov.proto.api.header.Req", R"(user_id: 7 trace_id: "t" version: "v")",
       R"({"user_id":7,"version":"v","trace_id":"t"})"},
      // Members in field-number order, not declaration order.
      {"codectest.Kinds",
       R"(z_last: "z" i32: -5 i64: -9223372036854775808 u32: 4294967295 s64: -1
          nums: [1, -2, 0] opt: 0 colors: [BLUE, RED])",
       R"({"i32":-5,"i64":-9223372036854775808,"u32":4294967295,"s64":-1,)"
       R"("nums":[1,-2,0],"opt":0,"colors":[1,0],"z_last":"z"})"},
  };
  for (const Case& c : cases) {
    auto m = FromText(c.type, c.text);
    auto body = EncodeRequest(*m);
    // A failed ASSERT leaves the whole test, so the cases after it do not run. The EXPECT below
    // lets the loop go on.
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, c.want) << c.type << " " << c.text;
  }
}

TEST_F(Codec, RefusesToEncodeKindsThePeerDoesNotUse) {
  // The value must not be 0: an unset ratio is simply left out, and the Kinds case in the test
  // above encodes without trouble. A double is refused once it has something to write, and the
  // error gives the message's full name followed by the field.
  auto m = FromText("codectest.Kinds", "ratio: 0.5");
  auto body = EncodeRequest(*m);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error(), HasSubstr("codectest.Kinds.ratio"));
}

// ---- decoding ---------------------------------------------------------------

const char kPublishRsp[] = "ov.proto.api.deploy.PublishServiceRsp";
const char kQuonRsp[] = "ov.proto.api.deploy.GetQuonServiceStatusRsp";
const char kSiteRsp[] = "ov.proto.api.deploy.GetWebsiteDeployStatusRsp";
const char kLogRsp[] = "ov.proto.api.deploy.GetPublishLogRsp";
const char kKinds[] = "codectest.Kinds";

// Selects the decoder. The plain form takes schema names and JSON names exactly as spelled and
// refuses unknown members. The stream form takes schema names in any letter case and ignores the
// rest.
enum class Form { kPlain, kStream };

// A case expects success exactly when error is empty, and want is looked at only then. An empty
// want is a real expectation: the message must stay empty.
struct DecodeCase {
  Form form;
  std::string type;
  std::string in;
  std::string want;   // text format of the expected message, when it decodes
  std::string error;  // a part of the expected error, when it does not
};

DecodeCase Ok(Form form, std::string type, std::string in, std::string want) {
  return {form, std::move(type), std::move(in), std::move(want), ""};
}

// Shares its name with the maker of failing envelope cases further down. The leading Form argument
// tells the two overloads apart.
DecodeCase Fails(Form form, std::string type, std::string in, std::string error) {
  return {form, std::move(type), std::move(in), "", std::move(error)};
}

// Decodes c.in by its form and compares with the expected message or error.
void Check(const DecodeCase& c) {
  // Every row of a table fails at the same source line, so the trace is what shows which input was
  // being decoded.
  SCOPED_TRACE((c.form == Form::kPlain ? "plain " : "stream ") + c.type + " " + c.in);
  auto m = Codec::New(c.type);
  const auto st =
      c.form == Form::kPlain ? DecodePlain(c.in, m.get()) : DecodeStreamEvent(c.in, m.get());
  // The ASSERTs here leave only Check, so the caller's loop still goes on to the next case.
  if (!c.error.empty()) {
    ASSERT_FALSE(st) << m->ShortDebugString();
    // Only a fragment is matched, usually the name of the field at fault, so the rest of the
    // wording may change without breaking the table.
    EXPECT_THAT(st.error(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(st) << st.error();
  auto want = Codec::FromText(c.type, c.want);
  EXPECT_TRUE(Codec::Same(*m, *want)) << "got: " << m->ShortDebugString();
}

// The stage log's text, the one string a stream event may leave undecoded.
const google::protobuf::FieldDescriptor* LogField() {
  // Belongs to the generated PublishLogItem, so a message handed to DecodeRaw must be of the
  // generated classes too: reflection sets a field only on a message of the type that declares it.
  return pb::PublishLogItem::descriptor()->FindFieldByName("log");
}

// Decodes a stream event with its log texts left raw, then puts each text
// decoded into its field: what a reader of the raw strings sees.
result::Status DecodeRaw(std::string_view in, Message* m) {
  std::vector<RawField> raws;
  auto st = DecodeStreamEvent(in, m, LogField(), &raws);
  // Runs whether or not decoding succeeded. Each entry is written back through its holder, so the
  // decoder must leave no entry for an item that a later value cleared or replaced; otherwise the
  // old text would be written through a holder that is no longer part of the result.
  for (const RawField& raw : raws) {
    std::string text;
    ForEachPart(raw.text, 0, [&](std::string_view part) { text.append(part); });
    // The recorded size counts decoded bytes, not source characters. The long text in the raw test
    // takes 5000 + 2 + 70 + 2 = 5074 bytes in the JSON but 5073 decoded, because its \n escape
    // becomes one byte.
    EXPECT_EQ(text.size(), raw.text.size);
    // The holder is handed out as const, but it lies inside m, which the caller passed as mutable,
    // so writing to it is allowed.
    auto* holder = const_cast<Message*>(raw.holder);
    holder->GetReflection()->SetString(holder, LogField(), text);
  }
  return st;
}

// Stream events decode to the same message, or fail with the same error,
// whether their log texts are left raw or not.
void CheckRawAlike(std::string_view in) {
  SCOPED_TRACE(std::string(in));
  pb::GetPublishLogRsp whole, raw;
  const auto a = DecodeStreamEvent(in, &whole);
  const auto b = DecodeRaw(in, &raw);
  // When the two disagree, exactly one of them failed, and the expression picks that one's error
  // for the report.
  ASSERT_EQ(bool(a), bool(b)) << (a ? b.error() : a.error());
  // After a failure only the errors must match. What each message holds by then is not compared.
  if (!a) {
    EXPECT_EQ(a.error(), b.error());
    return;
  }
  EXPECT_TRUE(Codec::Same(whole, raw)) << whole.ShortDebugString() << "\n"
                                       << raw.ShortDebugString();
}

TEST_F(Codec, DecodesPlainResponsesByTheMapping) {
  // A JSON name may differ entirely from the schema name, as PodInfo does for service_status, and
  // letter case matters, so buildid is unknown. Integers may be quoted but must be plain digits in
  // range: 18446744073709551616 is 2^64, one too many for project_id, and 2147483648 is 2^31, one
  // too many for code. 1.0, 1e3, "012" and " 12" are refused although their values would fit.
  // Enums go by name or bare number, and an unlisted number such as 7 is kept. A null array
  // element becomes a default element.
  const DecodeCase cases[] = {
      // Schema names and JSON names, in any mix.
      Ok(Form::kPlain, kPublishRsp,
         R"({"header":{"code":0,"message":""},"status":2,"build_id":"b-1",)"
         R"("project_id":12})",
         R"(header {} status: DeployPublished build_id: "b-1" project_id: 12)"),
      Ok(Form::kPlain, kPublishRsp,
         R"({"Header":{"Code":5,"Message":"no"},"Status":"DeployFailed",)"
         R"("BuildId":"b","ProjectId":"18446744073709551615"})",
         R"(header { code: 5 message: "no" } status: DeployFailed build_id: "b"
                      project_id: 18446744073709551615)"),
      Ok(Form::kPlain, kQuonRsp,
         R"({"PodInfo":{"serviceName":"api","status":"Running","links":["a","b"],)"
         R"("lastDeployTimestamp":"t"},"Namespace":"ns"})",
         R"(service_status { service_name: "api" status: "Running" links: "a"
                      links: "b" last_deploy_timestamp: "t" } namespace: "ns")"),
      Ok(Form::kPlain, kQuonRsp, R"({"service_status":{"service_name":"api"}})",
         R"(service_status { service_name: "api" })"),
      Ok(Form::kPlain, kSiteRsp,
         R"({"LastDeployVersion":"1.2","LastDeployedVersion":"2024","VisitLink":"u"})",
         R"(last_deploy_version: "1.2" last_deploy_timestamp: "2024" visit_link: "u")"),
      // The JSON name wins over the schema name; of repeated keys the last.
      Ok(Form::kPlain, kPublishRsp, R"({"BuildId":"json","build_id":"name"})",
         R"(build_id: "json")"),
      Ok(Form::kPlain, kPublishRsp, R"({"build_id":"a","build_id":"b"})", R"(build_id: "b")"),
      // Null: at the top the message stays empty, in a field the default.
      Ok(Form::kPlain, kPublishRsp, "null", ""),
      Ok(Form::kPlain, kPublishRsp, R"({"header":null,"status":null,"build_id":null})", ""),
      Ok(Form::kPlain, kLogRsp, R"({"publish_logs":[null,{"StageID":"3"}]})",
         R"(publish_logs {} publish_logs { stage_id: 3 })"),
      // Only the first value is read.
      Ok(Form::kPlain, kPublishRsp, R"({"build_id":"x"} trailing {)", R"(build_id: "x")"),
      Ok(Form::kPlain, kPublishRsp, "null{", ""),
      Ok(Form::kPlain, "ov.proto.api.header.Rsp", R"({"Seq":"","code":"-7"})",
         R"(seq: "" code: -7)"),
      Ok(Form::kPlain, kKinds,
         R"({"i32":-2147483648,"i64":"-9223372036854775808","u32":"4294967295",)"
         R"("s64":-3,"nums":[1,"2",null],"colors":["BLUE",0,7]})",
         R"(i32: -2147483648 i64: -9223372036854775808 u32: 4294967295 s64: -3
                      nums: [1, 2, 0] colors: [BLUE, RED, 7])"),
      // A lone surrogate escape reads as U+FFFD.
      Ok(Form::kPlain, kPublishRsp, R"({"message":"a\udc00b"})", R"(message: "a\357\277\275b")"),
      // Failures.
      Fails(Form::kPlain, kPublishRsp, R"({"build_id":"x","bogus":1})",
            R"(unknown field "bogus" in ov.proto.api.deploy.PublishServiceRsp)"),
      Fails(Form::kPlain, kPublishRsp, R"({"header":{"code":0,"Msg":"x"}})",
            R"(unknown field "Msg" in ov.proto.api.header.Rsp)"),
      Fails(Form::kPlain, kPublishRsp, R"({"buildid":"x"})",
            R"(unknown field "buildid" in ov.proto.api.deploy.PublishServiceRsp)"),
      Fails(Form::kPlain, kPublishRsp, R"({"a\"b\n":1})",
            R"(unknown field "a\"b\n" in ov.proto.api.deploy.PublishServiceRsp)"),
      Fails(Form::kPlain, kPublishRsp, "", "unexpected end of JSON input"),
      Fails(Form::kPlain, kPublishRsp, " \n", "unexpected end of JSON input"),
      Fails(Form::kPlain, kPublishRsp, R"({"build_id":)", "unexpected end of JSON input"),
      Fails(Form::kPlain, kPublishRsp, R"({"build_id":"x",})", "invalid JSON"),
      Fails(Form::kPlain, kPublishRsp, "[]", "array"),
      Fails(Form::kPlain, kPublishRsp, R"("x")", "string"),
      Fails(Form::kPlain, kPublishRsp, R"({"header":"x"})", "header"),
      Fails(Form::kPlain, kPublishRsp, R"({"build_id":5})", "build_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"status":"Bogus"})", "Bogus"),
      Fails(Form::kPlain, kPublishRsp, R"({"status":"2"})", "DeployStatus"),
      Fails(Form::kPlain, kPublishRsp, R"({"status":1.5})", "status"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":1.0})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":1e3})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":-1})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":"-1"})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":18446744073709551616})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":"18446744073709551616"})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":"012"})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":" 12"})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"project_id":true})", "project_id"),
      Fails(Form::kPlain, kPublishRsp, R"({"header":{"code":2147483648}})", "code"),
      Fails(Form::kPlain, kKinds, R"({"u32":4294967296})", "u32"),
      Fails(Form::kPlain, kLogRsp, R"({"publish_logs":[{"item":{"has_next":"true"}}]})",
            "has_next"),
      Fails(Form::kPlain, kLogRsp, R"({"publish_logs":{"stage_id":1}})", "publish_logs"),
      Fails(Form::kPlain, kQuonRsp, R"({"PodInfo":{"links":[["a"]]}})", "links"),
  };
  for (const DecodeCase& c : cases) Check(c);
}

TEST_F(Codec, DecodesStreamEventsBySnakeCaseNames) {
  // Stricter on values than the plain form: a quoted integer or an enum name is an error.
  // PublishLogs is ignored because only letter case may differ, not the underscore, while Message
  // still matches message. A repeated array key replaces the earlier array, so one element
  // followed by two gives two, not three. Anything but white space after the value is invalid
  // here, where the plain form stops after the first value.
  const DecodeCase cases[] = {
      Ok(Form::kStream, kLogRsp,
         R"({"header":{"code":0},"message":"","publish_logs":[{"stage_id":3,)"
         R"("stage_name":"build","total_size":120,"item":{"log":"a\nb","size":3,)"
         R"("has_next":true,"has_error":false}}]})",
         R"(header {} publish_logs { stage_id: 3 stage_name: "build" total_size: 120
                      item { log: "a\nb" size: 3 has_next: true } })"),
      // Snake-case names in any letter case; everything else is ignored.
      Ok(Form::kStream, kLogRsp,
         R"({"Publish_Logs":[{"STAGE_ID":1,"Item":{"Log":"x","HAS_NEXT":true}}]})",
         R"(publish_logs { stage_id: 1 item { log: "x" has_next: true } })"),
      Ok(Form::kStream, kLogRsp,
         R"({"PublishLogs":[{"stage_id":1}],"Message":"m","extra":{"x":[1,{}]}})",
         R"(message: "m")"),
      Ok(Form::kStream, kLogRsp, R"({"publish_logs":[{"StageID":9,"TotalSize":4,"stage_id":2}]})",
         R"(publish_logs { stage_id: 2 })"),
      Ok(Form::kStream, kLogRsp, "null", ""),
      Ok(Form::kStream, kLogRsp, R"({"publish_logs":null,"message":null})", ""),
      Ok(Form::kStream, kLogRsp,
         R"({"message":"a","message":"b","publish_logs":[{}],"publish_logs":[{},{}]})",
         R"(message: "b" publish_logs {} publish_logs {})"),
      Fails(Form::kStream, kLogRsp, R"({"publish_logs":[{"stage_id":"3"}]})", "stage_id"),
      Fails(Form::kStream, kLogRsp, R"({"publish_logs":[{"stage_id":-1}]})", "stage_id"),
      Fails(Form::kStream, kLogRsp, R"({"publish_logs":[{"total_size":1.0}]})", "total_size"),
      Fails(Form::kStream, kLogRsp, R"({"header":{"Code":"1"}})", "code"),
      Fails(Form::kStream, kLogRsp, R"({"publish_logs":[{"item":{"has_error":1}}]})", "has_error"),
      Fails(Form::kStream, kPublishRsp, R"({"status":"DeployFailed"})", "status"),
      Fails(Form::kStream, kLogRsp, "not json", "invalid JSON"),
      Fails(Form::kStream, kLogRsp, "", "unexpected end of JSON input"),
      Fails(Form::kStream, kLogRsp, R"({"message":"x"} {})", "invalid JSON"),
      Fails(Form::kStream, kLogRsp, "[1]", "array"),
  };
  for (const DecodeCase& c : cases) {
    Check(c);
    // CheckRawAlike decodes into GetPublishLogRsp, so only cases of that type can go through it.
    // Failing cases go through as well, to compare their errors.
    if (c.type == kLogRsp) CheckRawAlike(c.in);
  }
}

// Texts as odd servers write them: every escape, surrogate pairs and lone
// surrogates, bytes that are not UTF-8, raw control characters, a string
// that never ends; then values that replace or clear one another.
TEST_F(Codec, StreamEventsDecodeAlikeWithTheirTextsLeftRaw) {
  // These are JSON source, pasted between quotes without further escaping, so some of them make
  // the document invalid. No outcome is stated for any of them: the test asks only that the whole
  // and raw runs agree, in the message or in the error.
  const std::string texts[] = {
      "plain",
      R"(a\nb\n\nc\n)",
      R"(\"q\" \\ \/ \b\f\r\t)",
      R"(\u0041\u00e9\u4f60\uFFFD\u0000x\u003c\u0026)",
      R"(\ud83d\ude00 pair)",
      R"(lone \udc00 low)",
      R"(lone \ud800 high)",
      R"(bad \x escape)",
      R"(bad \u12 escape)",
      "\xe4\xbd\xa0\xe5\xa5\xbd",
      "cut \xe4\xbd",
      "bad \xff byte",
      "raw\ttab",
      "raw\nline",
      std::string(5000, 'x') + R"(\n)" + std::string(70, 'y') + "\xc3\xa9",
  };
  for (const std::string& t : texts) {
    // The same text also goes into message, which is not the log field and is therefore decoded in
    // place in both runs.
    CheckRawAlike(R"({"publish_logs":[{"stage_id":1,"total_size":9,"item":{"log":")" + t +
                  R"(","has_next":true}}],"message":")" + t + R"("})");
    // With no closing quote, the brackets after the text become part of the string and the input
    // ends inside it.
    CheckRawAlike(R"({"publish_logs":[{"item":{"log":")" + t + R"(}}]})");  // no end
  }
  // Log and log name the same field in a stream event, so the later text replaces the earlier one.
  // The next events replace a text with an empty one, clear an item with null before setting it
  // again, and replace the whole array: in each, the raw list must forget the text that was
  // dropped. Others fail after a log text has been read, or have a value of the wrong type.
  const char* const events[] = {
      R"({"publish_logs":[{"item":{"log":"one","Log":"two"}},{"item":{"log":"3"}}]})",
      R"({"publish_logs":[{"item":{"log":"one","log":""}}]})",
      R"({"publish_logs":[{"item":{"log":"one"},"item":null,"item":{"size":1}}]})",
      R"({"publish_logs":[{"item":{"log":"one"}}],"publish_logs":[{"item":{}}]})",
      R"({"publish_logs":[{"stage_name":"build","item":{"log":"a"}}]} )",
      R"({"publish_logs":[{"item":{"log":"a"}}]} x)",
      R"({"publish_logs":[{"item":{"log":7}}]})",
      R"({"publish_logs":[{"stage_id":"text"}]})",
      R"({"publish_logs" : [ { "item" : { "log" : "spaced" } } ] })",
      R"({"message":"only"})",
      "\xef {\"publish_logs\":[{\"stage_name\":\"b\",\"item\":{\"log\":\"x\"}}]}",  // a BOM's first
                                                                                    // byte
  };
  for (const char* e : events) CheckRawAlike(e);
}

struct EnvelopeCase {
  std::string in;
  std::string want;  // text format of the StopPublishRsp
  // The envelope's own code, kept apart from the one in the header inside data. In the second case
  // they are 500 and 3.
  int64_t code;
  std::string msg;
  std::string error;
};

// The default code and msg are also what an envelope must report when those members are absent or
// null.
EnvelopeCase Unwraps(std::string in, std::string want, int64_t code = 0, std::string msg = "") {
  return {std::move(in), std::move(want), code, std::move(msg), ""};
}

EnvelopeCase Fails(std::string in, std::string error) {
  return {std::move(in), "", 0, "", std::move(error)};
}

TEST_F(Codec, UnwrapsTheResultEnvelope) {
  // The envelope's own members match in any letter case and unknown ones are skipped, but data
  // follows the plain rules, so an unknown field inside it is an error. The code is a signed
  // 64-bit integer and may not be quoted: 9223372036854775808 is 2^63, one past the largest. A
  // later null for data clears what an earlier data had set.
  const EnvelopeCase cases[] = {
      Unwraps(R"({"code":0,"semanticization":"","msg":"ok",)"
              R"("data":{"header":{"code":0},"message":""}})",
              "header {}", 0, "ok"),
      // The envelope's code does not decide; the header inside data does.
      Unwraps(R"({"CODE":500,"Msg":"x","SemanticiZation":"y",)"
              R"("DATA":{"Header":{"Code":3,"Message":"busy"},"Message":"busy"}})",
              R"(header { code: 3 message: "busy" } message: "busy")", 500, "x"),
      Unwraps(R"({"code":1})", "", 1),
      Unwraps(R"({"code":null,"msg":null,"semanticization":null,"data":null,"x":[]})", ""),
      Unwraps("null", ""),
      Unwraps("{}", ""),
      Unwraps(R"({"data":{"message":"a"},"data":null})", ""),
      Fails(R"({"code":"0","data":{}})", "code"),
      Fails(R"({"code":1.5})", "code"),
      Fails(R"({"code":9223372036854775808})", "code"),
      Fails(R"({"msg":3})", "msg"),
      Fails(R"({"semanticization":{}})", "semanticization"),
      Fails(R"({"data":{"bogus":1}})",
            R"(unknown field "bogus" in ov.proto.api.deploy.StopPublishRsp)"),
      Fails(R"({"data":"text"})", "string"),
      Fails("[]", "array"),
      Fails(R"({"code":0} x)", "invalid JSON"),
      Fails("", "unexpected end of JSON input"),
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.in);
    pb::StopPublishRsp rsp;
    // Proves that the decoder clears the message it is given. Without this, the cases that have no
    // data, such as {} and null, would pass even if old contents survived.
    rsp.set_message("left over");
    auto env = DecodeEnvelope(c.in, &rsp);
    if (!c.error.empty()) {
      // Unlike in Check, a failed ASSERT here ends the whole test and skips the remaining cases.
      ASSERT_FALSE(env) << rsp.ShortDebugString();
      EXPECT_THAT(env.error(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->code, c.code);
    EXPECT_EQ(env->msg, c.msg);
    auto want = FromText("ov.proto.api.deploy.StopPublishRsp", c.want);
    EXPECT_TRUE(Same(rsp, *want)) << "got: " << rsp.ShortDebugString();
  }
}

// ---- hostile input ----------------------------------------------------------

TEST_F(Codec, DeepRecursiveMessagesFailCleanly) {
  // HttpRule contains itself through additional_bindings, so its nesting has no limit in the
  // schema. Each round opens an object and an array: 50 rounds and the innermost object make 101
  // levels of JSON, which must still decode.
  std::string shallow, deep;
  for (int i = 0; i < 50; ++i) shallow += R"({"additional_bindings":[)";
  shallow += "{}";
  for (int i = 0; i < 50; ++i) shallow += "]}";
  google::api::HttpRule rule;
  ASSERT_TRUE(DecodePlain(shallow, &rule));

  for (int i = 0; i < 100000; ++i) deep += R"({"additional_bindings":[)";
  EXPECT_FALSE(DecodePlain(deep, &rule));  // cut off: fails in the parser
  // Closing every level makes the text well-formed, 200000 levels deep, so the next failure can
  // come only from the depth limit and not from a syntax error. The decoder has to return an error
  // before its recursion uses up the stack.
  for (int i = 0; i < 100000; ++i) deep += "]}";
  auto st = DecodePlain(deep, &rule);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), HasSubstr("depth"));
  EXPECT_FALSE(DecodeStreamEvent(deep, &rule));

  // Built from the inside out: each round puts the chain so far into a new outer rule, giving 200
  // levels below the root. Building it in code tests the encoder's own depth limit without going
  // through the decoder.
  google::api::HttpRule nested;
  for (int i = 0; i < 200; ++i) {
    google::api::HttpRule outer;
    *outer.add_additional_bindings() = std::move(nested);
    nested = std::move(outer);
  }
  EXPECT_FALSE(EncodeRequest(nested));
}

TEST_F(Codec, HostileDocumentsNeverCrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // An array, so that sizeof sees past the zero byte: it gives 18, and leaving out the final
  // terminator makes 17 bytes of input. Built from a plain pointer, the string would stop after
  // 13.
  constexpr char kNul[] = "{\"message\":\"a\0b\"}";
  // The first two entries are used by index after the loop, so they must keep their places: the
  // first is balanced, the second never closes.
  const std::string inputs[] = {
      std::string(1000000, '[') + std::string(1000000, ']'),
      std::string(100000, '['),
      R"({"publish_logs":)" + deep + "}",
      R"({"data":)" + deep + "}",
      R"({"ignored":)" + deep + R"(,"message":"x"})",
      R"({"project_id":1e999999})",
      R"({"project_id":)" + std::string(5000, '9') + "}",
      R"({"project_id":")" + std::string(5000, '9') + R"("})",
      R"({"project_id":-0.0000000000000000000000000001e-400})",
      "{\"message\":\"\xff\xfe\"}",
      "{\"\xc0\xaf\":1}",
      std::string(kNul, sizeof kNul - 1),
      "\xef\xbb\xbf{}",
  };
  // The results are dropped on purpose. What counts is that each decoder returns at all, whether
  // it accepts the input or refuses it.
  for (const std::string& in : inputs) {
    pb::GetPublishLogRsp log;
    pb::PublishServiceRsp publish;
    (void)DecodePlain(in, &log);
    (void)DecodePlain(in, &publish);
    (void)DecodeStreamEvent(in, &log);
    (void)DecodeEnvelope(in, &publish);
    (void)Validate(in);
  }
  // Validate has no depth limit that a million levels would reach: well-formed nesting passes,
  // although decoding refuses input that deep.
  EXPECT_TRUE(Validate(inputs[0]));
  EXPECT_FALSE(Validate(inputs[1]));
  pb::PublishServiceRsp publish;
  // A byte that is not UTF-8 makes a plain response fail.
  EXPECT_FALSE(DecodePlain("{\"message\":\"\xff\"}", &publish));
}

}  // namespace
}  // namespace jsoncodec
