#include "server/src/access/s3_access.h"

namespace tavri::server::access {

Caller s3_caller(bool keys_configured, std::string_view access_key) {
    if (!keys_configured) return Caller::open(Door::S3);
    return Caller::with_role(Door::S3, "s3:" + std::string(access_key), Role::Admin, "admin");
}

Decision s3_decide(const Caller& caller, Engine* engine, std::string_view bucket, Operation op) {
    if (bucket.empty()) return decide_whole(caller, engine, Object::Database, "", op);
    return decide_whole(caller, engine, Object::Bucket, bucket, op);
}

}  // namespace tavri::server::access
