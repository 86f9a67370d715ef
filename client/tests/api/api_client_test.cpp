// What the client sends and how it reads what comes back, against a real
// local server.
#include "api/api_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api_test_server.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using testing::ApiTestServer;
using testing::Describe;
using testing::RecordedRequest;
using testing::RunToEnd;
using testing::ScriptedReply;

// An ApiClient talks to an ApiTestServer on the same machine, and the tests look at both ends: the
// RecordedRequest the server kept, and the outcome the caller got, as Describe() text or decoded
// JSON. The parameterized tests each consist of a case struct, a fixture and a table of rows, with
// a fresh server and client per row. Request tests pick the client method through Call and rely on
// the server answering unscripted paths with success. Answer tests must script the reply first,
// under /v1, because the client puts that prefix before the path it is given. An outcome holds an
// optional inside an optional: the outer one says the request succeeded, the inner one whether the
// answer held anything.
enum class Method { kGet, kPost, kDelete };

// Not a coroutine: it hands back the client's own task, and `body` matters only for a POST.
// Callers run the task within the same full expression, as in RunToEnd(Call(...)), which keeps a
// temporary body alive until the request has ended.
Task<std::optional<Json>> Call(ApiClient& client, Method method, const std::string& path,
                               std::optional<std::string> bearer,
                               const Json& body = Json::object()) {
  switch (method) {
    case Method::kGet:
      return client.get(path, std::move(bearer));
    case Method::kPost:
      return client.post(path, body, std::move(bearer));
    case Method::kDelete:
      return client.del(path, std::move(bearer));
  }
  // Reached only by a value outside the enumerators; without it the function could run off its end
  // with no task to return.
  throw std::logic_error("unknown method");
}

class ApiClientTest : public ::testing::Test {
 protected:
  // Must stay above client_: members are initialised in declaration order and client_ needs the
  // server's address. Destruction runs the other way, so the client goes before its server.
  ApiTestServer server_;
  ApiClient client_{server_.baseUri(), "linux", std::nullopt, 2s, 2s};
};

// ---- The request ---------------------------------------------------------

struct UrlCase {
  const char* name;
  std::string basePath;  // the base URI's own path: none or "/"
  Method method;
  std::string path;
  const char* wireMethod;
  const char* wirePath;  // as the server decodes it
};

// GoogleTest calls this to label a failing row by its name rather than by the struct's bytes.
void PrintTo(const UrlCase& c, std::ostream* out) {
  *out << c.name;
}

class ApiClientUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ApiClientUrlTest, PutsTheEndpointUnderV1OnTheOrigin) {
  const UrlCase& c = GetParam();
  ApiTestServer server;
  ApiClient client(server.baseUri(c.basePath), "linux", std::nullopt, 2s, 2s);
  const auto outcome = RunToEnd(Call(client, c.method, c.path, std::nullopt));
  // ASSERT rather than EXPECT, with the failure printed, because the checks below index the first
  // recorded request.
  ASSERT_TRUE(outcome.value.has_value()) << Describe(outcome);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, c.wireMethod);
  EXPECT_EQ(server.requests()[0].path, c.wirePath);
  // Holds for the row with a raw "?" as well: the mark must arrive as part of the path, not as the
  // start of a query.
  EXPECT_EQ(server.requests()[0].query, std::nullopt);
}

// A base path of "/" and none must give the same URL, without a doubled slash before v1. For the
// encoded segment, a%20b has to reach the server as "a b"; encoded again it would be sent as
// a%2520b and decoded only to a%20b.
INSTANTIATE_TEST_SUITE_P(
    Paths, ApiClientUrlTest,
    ::testing::Values(
        UrlCase{"OriginWithoutPath", "", Method::kGet, "/auth/me", "GET", "/v1/auth/me"},
        UrlCase{"OriginWithSlash", "/", Method::kGet, "/auth/me", "GET", "/v1/auth/me"},
        UrlCase{"Post", "/", Method::kPost, "/auth/login", "POST", "/v1/auth/login"},
        UrlCase{"Delete", "", Method::kDelete, "/devices/d-1", "DELETE", "/v1/devices/d-1"},
        UrlCase{"NestedPath", "/", Method::kPost, "/devices/d-1/session-binding", "POST",
                "/v1/devices/d-1/session-binding"},
        // Raw "?", "#" and blanks are path text: they cannot end the path or
        // start a query or a fragment.
        UrlCase{"RawQueryAndFragmentMarks", "", Method::kGet, "/devices/a b?c#d", "GET",
                "/v1/devices/a b?c#d"},
        // A segment the caller encoded (a device id) is sent as it is, not
        // encoded a second time.
        UrlCase{"EncodedSegment", "", Method::kGet, "/devices/a%20b%3Fc%23d%25", "GET",
                "/v1/devices/a b?c#d%"},
        UrlCase{"IdNotAscii", "/", Method::kDelete, "/devices/\xc3\xb1", "DELETE",
                "/v1/devices/\xc3\xb1"}));

struct HeaderCase {
  const char* name;
  Method method;
  // Without a value no Authorization header may be sent at all.
  std::optional<std::string> bearer;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
  *out << c.name;
}

class ApiClientHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// Only the headers this client sets, in the order the server received them.
std::vector<testing::Header> OwnHeaders(const RecordedRequest& request) {
  std::vector<testing::Header> own;
  // Walking the request's headers on the outside keeps the order of arrival and any repeats, so a
  // header sent twice appears twice and fails the comparison.
  for (const auto& header : request.headers) {
    for (const char* name : {"Accept", "X-Tarnivex-Client", "Content-Type", "Authorization"}) {
      // HTTP header names ignore case, so the spelling used on the wire does not decide whether a
      // header is found.
      if (g_ascii_strcasecmp(header.first.c_str(), name) == 0) {
        own.push_back(header);
      }
    }
  }
  return own;
}

TEST_P(ApiClientHeaderTest, SendsTheClientsHeadersAndContentTypeOnlyWithABody) {
  const HeaderCase& c = GetParam();
  ApiTestServer server;
  ApiClient client(server.baseUri(), "linux", std::nullopt, 2s, 2s);
  // The same object is passed for every method, but Call gives it only to post(); the GET and
  // DELETE rows thus also check that no body is sent.
  const auto outcome = RunToEnd(Call(client, c.method, "/devices", c.bearer, Json{{"name", "pc"}}));
  ASSERT_TRUE(outcome.value.has_value()) << Describe(outcome);
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest& request = server.requests()[0];

  // libsoup puts the headers it knows by name first and keeps their order;
  // X-Tarnivex-Client, which it does not know, comes after them.
  std::vector<testing::Header> expected = {{"Accept", "application/json"}};
  if (c.method == Method::kPost) {
    expected.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  if (c.bearer.has_value()) {
    expected.emplace_back("Authorization", "Bearer " + *c.bearer);
  }
  expected.emplace_back("X-Tarnivex-Client", "linux");
  // Comparing whole lists catches a missing, extra, repeated or reordered header at once, such as
  // a Content-Type on a GET.
  EXPECT_EQ(OwnHeaders(request), expected);

  if (c.method == Method::kPost) {
    EXPECT_EQ(request.body, R"({"name":"pc"})");
  } else {
    EXPECT_EQ(request.body, "");
    // A request without a body may leave the length out or state it as 0; both pass.
    EXPECT_EQ(request.header("Content-Length").value_or("0"), "0");
  }
}

// Each method appears with and without a token, so Content-Type is seen to depend on the method
// alone and Authorization on the token alone.
INSTANTIATE_TEST_SUITE_P(
    Methods, ApiClientHeaderTest,
    ::testing::Values(HeaderCase{"Get", Method::kGet, std::nullopt},
                      HeaderCase{"GetWithToken", Method::kGet, "access-token-1"},
                      HeaderCase{"Post", Method::kPost, std::nullopt},
                      HeaderCase{"PostWithToken", Method::kPost, "access-token-2"},
                      HeaderCase{"Delete", Method::kDelete, std::nullopt},
                      HeaderCase{"DeleteWithToken", Method::kDelete, "access-token-3"}));

TEST_F(ApiClientTest, PostsTheObjectAsUtf8JsonInMemberOrder) {
  // The members are deliberately not in alphabetical order: sorted keys would put email first. The
  // values mix a quote that JSON must escape with characters of two and three UTF-8 bytes.
  const Json body = {{"username", "José"}, {"password", "pa\"ss wörd ✓"}, {"email", "ü@x.es"}};
  const auto outcome = RunToEnd(client_.post("/auth/register", body, std::nullopt));
  ASSERT_TRUE(outcome.value.has_value()) << Describe(outcome);
  ASSERT_EQ(server_.requests().size(), 1u);
  // Raw UTF-8, not \u escapes, and no white space added.
  const std::string& sent = server_.requests()[0].body;
  EXPECT_EQ(sent,
            "{\"username\":\"Jos\xc3\xa9\",\"password\":\"pa\\\"ss w\xc3\xb6rd \xe2\x9c\x93\","
            "\"email\":\"\xc3\xbc@x.es\"}");
  // The length counts bytes, not characters: this body has 63 characters but takes 68 bytes, since
  // é, ö and ü add one each and ✓ adds two.
  EXPECT_EQ(server_.requests()[0].header("Content-Length"), std::to_string(sent.size()));
}

TEST_F(ApiClientTest, RefusesABodyThatIsNotAnObject) {
  // The task is discarded without being run, so the exception has to come from the post() call
  // itself and not from awaiting its result.
  EXPECT_THROW((void)client_.post("/auth/login", Json::array(), std::nullopt),
               std::invalid_argument);
  EXPECT_TRUE(server_.requests().empty());
}

// ---- The answer ----------------------------------------------------------

struct AnswerCase {
  const char* name;
  ScriptedReply reply;
  // "value" with the value (nullopt: nothing), or the failure.
  std::string outcome;
  // Compared only when the request succeeds. Failure rows pass nullopt just to reach the next
  // field.
  std::optional<Json> value = std::nullopt;
  // Null means that the row does not check the message.
  const char* safeMessage = nullptr;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
  *out << c.name;
}

ScriptedReply JsonReply(int status, std::string body) {
  return ScriptedReply{status, "application/json", std::move(body)};
}

class ApiClientAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ApiClientAnswerTest, DecodesTheAnswer) {
  const AnswerCase& c = GetParam();
  ApiTestServer server;
  server.Script("/v1/answer", c.reply);
  ApiClient client(server.baseUri(), "linux", std::nullopt, 2s, 2s);
  const auto outcome = RunToEnd(client.get("/answer", std::nullopt));
  // ASSERT, because the steps below depend on it: a row with a safeMessage expects an
  // ApiException, and a mismatch must stop here before a possibly null error is rethrown.
  ASSERT_EQ(Describe(outcome), c.outcome);
  if (outcome.value.has_value()) {
    // Compares the inner optional, so an answer of JSON null must arrive as nullopt; a Json
    // holding null would not be equal to it.
    EXPECT_EQ(*outcome.value, c.value);
  }
  if (c.safeMessage != nullptr) {
    try {
      std::rethrow_exception(outcome.error);
    } catch (const ApiException& e) {
      // The expected text depends on status and code, never on what the server wrote: the "taken"
      // in the duplicate e-mail row must not show up here.
      EXPECT_EQ(e.safeMessage(), c.safeMessage);
    }
  }
  // Exactly one request: nothing followed, nothing retried.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Gives the rows that expect an empty success a name, apart from the plain nullopt that failure
// rows use as a filler.
const std::optional<Json> kNothing = std::nullopt;

// Status and body are judged separately. 299 is still a success and 302 already a failure. An
// empty body is allowed with any status shown, so an empty 401 keeps its status, while a body of
// white space alone is invalid JSON and becomes 502. In the outcome text "-" means no code: a null
// code or a list body gives that, but a code of another type is a RecordTypeError.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ApiClientAnswerTest,
    ::testing::Values(
        AnswerCase{"NoContentIsNothing", ScriptedReply{204}, "value", kNothing},
        AnswerCase{"EmptyOkIsNothing", ScriptedReply{200}, "value", kNothing},
        AnswerCase{"NullIsNothing", JsonReply(200, "null"), "value", kNothing},
        AnswerCase{"EmptyList", JsonReply(200, "[]"), "value", Json::array()},
        AnswerCase{"ObjectInItsOrder", JsonReply(200, R"({"z":1,"a":{"b":[true,null]}})"), "value",
                   Json::parse(R"({"z":1,"a":{"b":[true,null]}})")},
        AnswerCase{"Text", JsonReply(200, R"("ok")"), "value", Json("ok")},
        AnswerCase{"Number", JsonReply(201, "42"), "value", Json(42)},
        AnswerCase{"False", JsonReply(299, "false"), "value", Json(false)},
        // A code in a successful answer is just data.
        AnswerCase{"CodeInSuccess", JsonReply(200, R"({"code":7})"), "value",
                   Json::parse(R"({"code":7})")},
        AnswerCase{"UnauthorizedEmpty", ScriptedReply{401}, "ApiException(401, -)", std::nullopt,
                   "Nombre de usuario o contraseña incorrectos."},
        AnswerCase{"NoEntitlement", JsonReply(403, R"({"code":"NO_ENTITLEMENT"})"),
                   "ApiException(403, NO_ENTITLEMENT)", std::nullopt,
                   "Tu cuenta todavía no tiene acceso VPN. Un operador debe habilitarlo."},
        AnswerCase{"DuplicateEmailBeforeConflict",
                   JsonReply(409, R"({"code":"DUPLICATE_EMAIL","message":"taken"})"),
                   "ApiException(409, DUPLICATE_EMAIL)", std::nullopt,
                   "Ese nombre de usuario o correo ya está en uso."},
        AnswerCase{"ServerError", JsonReply(500, R"({"error":"boom"})"), "ApiException(500, -)",
                   std::nullopt, "El servicio no está disponible. Inténtalo más tarde."},
        AnswerCase{"NullCodeIsNoCode", JsonReply(400, R"({"code":null})"), "ApiException(400, -)"},
        AnswerCase{"ListBodyHasNoCode", JsonReply(400, R"(["code"])"), "ApiException(400, -)"},
        AnswerCase{"NumberCodeIsATypeError", JsonReply(422, R"({"code":42})"), "RecordTypeError"},
        AnswerCase{"ObjectCodeIsATypeError", JsonReply(400, R"({"code":{"x":1}})"),
                   "RecordTypeError"},
        // Not JSON: 502 whatever the status said.
        AnswerCase{"HtmlNotFound",
                   ScriptedReply{404, "text/html", "<html><body>Not Found</body></html>"},
                   "ApiException(502, INVALID_RESPONSE)", std::nullopt,
                   "El servicio no está disponible. Inténtalo más tarde."},
        AnswerCase{"HtmlOk", ScriptedReply{200, "text/html", "<html></html>"},
                   "ApiException(502, INVALID_RESPONSE)"},
        AnswerCase{"TruncatedJson", JsonReply(200, R"({"a":)"),
                   "ApiException(502, INVALID_RESPONSE)"},
        AnswerCase{"WhiteSpaceOnly", JsonReply(200, " \n"), "ApiException(502, INVALID_RESPONSE)"},
        AnswerCase{"ByteOrderMark", JsonReply(200, "\xef\xbb\xbf{}"),
                   "ApiException(502, INVALID_RESPONSE)"},
        // Never followed: the 302 itself is the failure.
        AnswerCase{"RedirectNotFollowed",
                   ScriptedReply{302, std::nullopt, "", {{"Location", "/v1/elsewhere"}}},
                   "ApiException(302, -)", std::nullopt,
                   "No se pudo completar la solicitud. Inténtalo de nuevo."}));

struct CharsetCase {
  const char* name;
  // nullopt sends the reply without a Content-Type, which is not the same as naming a type without
  // a charset.
  std::optional<std::string> contentType;
  // Raw bytes as they go over the wire, not necessarily UTF-8.
  std::string body;
  int status;
  // The decoded `name` member, or the failure.
  std::string expected;
};

void PrintTo(const CharsetCase& c, std::ostream* out) {
  *out << c.name;
}

class ApiClientCharsetTest : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(ApiClientCharsetTest, DecodesTheBodyInItsCharacterSet) {
  const CharsetCase& c = GetParam();
  ApiTestServer server;
  server.Script("/v1/text", ScriptedReply{c.status, c.contentType, c.body});
  ApiClient client(server.baseUri(), "linux", std::nullopt, 2s, 2s);
  const auto outcome = RunToEnd(client.get("/text", std::nullopt));
  // Both optionals are checked before the double dereference; a failure or an empty answer goes to
  // the other branch and is compared as text.
  if (outcome.value.has_value() && outcome.value->has_value()) {
    // Bodies in the table must have a text member called `name`, since it is looked up without a
    // check. The result is always UTF-8, whatever the body's own character set was.
    EXPECT_EQ((**outcome.value)["name"].get<std::string>(), c.expected);
  } else {
    EXPECT_EQ(Describe(outcome), c.expected);
  }
}

// The same name in two encodings: é is the single byte E9 in Latin-1 but the pair C3 A9 in UTF-8.
// A lone E9 followed by a quote is not valid UTF-8, which is what the InvalidUtf8 rows rely on.
const std::string kLatin1Jose = "{\"name\":\"Jos\xe9\"}";
const std::string kUtf8Jose = "{\"name\":\"Jos\xc3\xa9\"}";

// A charset that is named wins over the JSON default, even an unknown one: application/json with
// utf-16 is read as Latin-1. Read that way, the UTF-8 pair C3 A9 becomes the two characters Ã and
// ©, which come out in UTF-8 as C3 83 C2 A9. Latin-1 gives every byte a meaning, so only the UTF-8
// and ASCII rows can end in a format error.
INSTANTIATE_TEST_SUITE_P(
    Charsets, ApiClientCharsetTest,
    ::testing::Values(
        CharsetCase{"Latin1WithoutContentType", std::nullopt, kLatin1Jose, 200, "Jos\xc3\xa9"},
        CharsetCase{"Latin1Named", "application/json; charset=ISO-8859-1", kLatin1Jose, 200,
                    "Jos\xc3\xa9"},
        CharsetCase{"Latin1Alias", "text/plain; charset=\"latin1\"", kLatin1Jose, 200,
                    "Jos\xc3\xa9"},
        CharsetCase{"JsonMeansUtf8", "application/json", kUtf8Jose, 200, "Jos\xc3\xa9"},
        CharsetCase{"JsonMeansUtf8InAnyCase", "Application/JSON", kUtf8Jose, 200, "Jos\xc3\xa9"},
        CharsetCase{"Utf8Named", "text/plain; charset=UTF-8", kUtf8Jose, 200, "Jos\xc3\xa9"},
        CharsetCase{"AsciiNamed", "application/json; charset=us-ascii", "{\"name\":\"Jose\"}", 200,
                    "Jose"},
        // UTF-8 bytes read as Latin-1 where no known charset says otherwise.
        CharsetCase{"OtherTypeIsLatin1", "text/html", kUtf8Jose, 200, "Jos\xc3\x83\xc2\xa9"},
        CharsetCase{"UnknownCharsetIsLatin1", "application/json; charset=utf-16", kUtf8Jose, 200,
                    "Jos\xc3\x83\xc2\xa9"},
        // Bytes the named set does not allow: a format error, not an
        // ApiException, whatever the status.
        CharsetCase{"InvalidUtf8", "application/json", kLatin1Jose, 200, "ResponseFormatError"},
        CharsetCase{"InvalidUtf8InAnError", "application/json", kLatin1Jose, 500,
                    "ResponseFormatError"},
        CharsetCase{"NotAscii", "application/json; charset=US-ASCII", kUtf8Jose, 200,
                    "ResponseFormatError"}));

// The body is the limit's worth of x plus the four characters around it, so it is 4 bytes too
// long. It is refused like an answer that is not JSON, with 502 in place of the 200 the server
// sent.
TEST_F(ApiClientTest, RefusesAnAnswerAboveTheSizeLimit) {
  // A valid JSON text, just too long to be one of the API's answers.
  std::string huge = "[\"" + std::string(ApiClient::kMaxBodyBytes, 'x') + "\"]";
  server_.Script("/v1/huge", ScriptedReply{200, "application/json", std::move(huge)});
  server_.Script("/v1/next", ScriptedReply{200, "application/json", "1"});
  EXPECT_EQ(Describe(RunToEnd(client_.get("/huge", std::nullopt))),
            "ApiException(502, INVALID_RESPONSE)");
  // The abandoned answer leaves nothing behind for the next request.
  const auto next = RunToEnd(client_.get("/next", std::nullopt));
  // Stops the test on a failure, because the next line dereferences the value.
  ASSERT_TRUE(next.value.has_value()) << Describe(next);
  EXPECT_EQ(*next.value, Json(1));
}

}  // namespace
}  // namespace tarnivex::client
