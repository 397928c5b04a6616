#include "sim/push/push_keys.h"

namespace nuv {
namespace sim {

// The private half of the key pair whose public key the service embeds.
const char kPushPrivateKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBALz1yg0oZmoOxA7i\n"
    "6YoSXs+kCR2MolkhsRAA8lGH5eIPb3dsmCGmH4i+PcXLUVxTv9mPjJM7NRj5UGJx\n"
    "FbCzCs+xfiTvRLjRShlej9pF9fQAWYjFGtiGkr3ilsioUH/lu3JM354FyeCZ+hh8\n"
    "7c4UN4IhEkq8yt2J5Qj2y6lwvr1vAgMBAAECgYAoi1yVQivnac+rmgieNZ7eUsYZ\n"
    "7wkOsun5ExrrX4t12/YA2+4wmiJ+BsPeYufMNbQejGyPUs7r0uLqnHUY+vHAi42F\n"
    "/FKwWCFKNeeHW1t+eyqajoPcbaj2KlKDorIux5z5kUbHO9nMF96trIdk6l4G7K1b\n"
    "OWHfInmDPYMrNTR2wQJBAPtOVG8KbQjQEPwjmZvkX1kbLg3ReCiqclc4BEHs1iYR\n"
    "3vgU+bEtpfLukSSv7Kij3TyoCa7CQhRKSrAYgNpxEzECQQDAfVcTYqmriYmLyiGp\n"
    "wwv+bRwt50UtWOo7p+p/1+TYm5viDomhYW18uOwbKZLjRrjnr9X1gnZ12Pk0oghb\n"
    "eHKfAkAyr2+0HaQ0HNLwJ7X5jSv16td1DgRwH0CEetXQ/hWLBBu2aXSa2ZwYzSkU\n"
    "/y56LOKYM0QQrTlqojlCHw8N/7RhAkEAiR6AUendjbmLBs51jnXH7HUTNsvhZn1J\n"
    "Vje2f11uwrKOp8jNV+2MTeV5I5xI66fsffavBpXqBucKFuk55Nb3ZwJABmxl/ZK/\n"
    "GIaTElYrns31SLxNDG2BXRz0lThxADh0d4GQsA6/0UujtKpKJUAYqQXG0GcAlb8r\n"
    "Y8MY/q4yFmDkOQ==\n"
    "-----END PRIVATE KEY-----\n"
    ;

}  // namespace sim
}  // namespace nuv
