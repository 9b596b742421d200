#include "server/src/access/s3_access.h"

#include <string>

namespace tavri::server::access {

Caller s3_caller(bool keys_configured, bool server_authenticates, std::string_view access_key) {
    if (!keys_configured) return server_authenticates ? Caller::anonymous(Door::S3) : Caller::open(Door::S3);
    return Caller::with_role(Door::S3, "s3:" + std::string(access_key), Role::Admin, "admin");
}

}  // namespace tavri::server::access
