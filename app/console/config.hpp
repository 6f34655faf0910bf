#pragma once
// The instructor console's configuration: the trainees it follows, each with the address of
// their page, the address of their gRPC service and their tokens. The console knows no other
// servers: it never looks for them on the network.
//
//   {"trainees": [{"name": "trainee-01",
//                  "page": "https://trainee-01.class.example.org/",
//                  "grpc": "10.0.0.5:50051",
//                  "token_file": "/run/korvel/trainee-01/token",
//                  "viewer_token_file": "/run/korvel/trainee-01/viewer-token",
//                  "ca_file": "/run/korvel/class-ca.pem",
//                  "server_name": "trainee-01.class.example.org"}]}
//
// `viewer_token_file` may be left out: that trainee can then be taken over but not watched.
// `ca_file` makes the console reach that trainee's gRPC service over TLS, trusting the
// certificates it holds (PEM); `server_name`, only beside it, is the name the server's
// certificate must carry when it is not the host in "grpc". Token files are regular files of at
// most 4 KiB.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/message.hpp"
#include "core/base/result.hpp"

namespace korvel::console {

// Why something the console tried did not work, in words for the instructor.
struct Problem {
    Problem(std::string text_) : text(std::move(text_)) {}
    // A text for the instructor, in the locale the console asks for.
    Problem(Message message_) : text(message_.render()), message(std::move(message_)) {}
    // The text in `locale`: the message's, else the text as it is (the configuration's
    // problems are written in English for the operator).
    std::string text_in(Locale locale) const {
        return message && locale != Locale::zh_CN ? message->render(locale) : text;
    }

    std::string text;  // zh-CN
    std::optional<Message> message;
};

struct TraineeConfig {
    std::string name;  // unique; letters, digits, '.', '_' and '-'
    std::string page;  // the trainee's browser URL (http or https), ending in '/'
    std::string grpc;  // host:port the console dials
    std::string token;
    std::optional<std::string> viewer_token;
    // TLS toward the trainee's gRPC service: the trusted certificates (PEM text, read with the
    // configuration) and the name to check the server's certificate for.
    std::optional<std::string> ca_file;
    std::string ca_pem;
    std::optional<std::string> server_name;
};

// Reads a token file's text; why not when it cannot.
using TokenReader = std::function<Result<std::string, Problem>(const std::string& path)>;

// Reads the configuration text; the error names the entry and the key that is wrong.
Result<std::vector<TraineeConfig>, Problem> parse_config(std::string_view text,
                                                         const TokenReader& read_token);

// The same from a file, reading the token files and the CA files from disk.
Result<std::vector<TraineeConfig>, Problem> load_config(const std::string& path);

}  // namespace korvel::console
