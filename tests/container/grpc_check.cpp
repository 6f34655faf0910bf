// korvel-grpc-check TARGET [CA_FILE]: one GetState call for the container test, over TLS when a
// certificate to trust is given, with the bearer token of KORVEL_CHECK_TOKEN when that is set.
// Prints the status code's number and, on success, the electron column's working distance.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "korvel.grpc.pb.h"
#include "korvel.pb.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: korvel-grpc-check TARGET [CA_FILE]\n");
        return 2;
    }
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (argc == 3) {
        std::ifstream in(argv[2]);
        grpc::SslCredentialsOptions trust;
        trust.pem_root_certs.assign(std::istreambuf_iterator<char>(in), {});
        credentials = grpc::SslCredentials(trust);
    }
    auto stub = korvel::v1::Microscope::NewStub(grpc::CreateChannel(argv[1], credentials));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    if (const char* token = std::getenv("KORVEL_CHECK_TOKEN"))
        context.AddMetadata("authorization", std::string("Bearer ") + token);
    korvel::v1::StateReply reply;
    const grpc::Status status = stub->GetState(&context, korvel::v1::EmptyRequest{}, &reply);
    if (status.ok()) {
        std::printf("%d %g\n", static_cast<int>(status.error_code()), reply.electron().working_distance());
    } else {
        std::printf("%d %s\n", static_cast<int>(status.error_code()), status.error_message().c_str());
    }
    return 0;
}
