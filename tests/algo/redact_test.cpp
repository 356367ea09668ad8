#include "algo/redact.h"

#include <gtest/gtest.h>

namespace plx {

TEST(RedactCommandLineTest, CredentialsOfUrlsAreMasked) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // Nothing to hide.
        {"driver -t 8 -r ref.fa -i in.bam --algo ReadWriter out.bam",
         "driver -t 8 -r ref.fa -i in.bam --algo ReadWriter out.bam"},
        {"driver -i s3://bucket/dir/a.bam -i https://host:8443/x.bam?version=3",
         "driver -i s3://bucket/dir/a.bam -i https://host:8443/x.bam?version=3"},
        {"driver -i /data/a@b.bam -r ://odd", "driver -i /data/a@b.bam -r ://odd"},
        // User information, with and without a password; an '@' in the path
        // is not one.
        {"driver -i https://alice:s3cret@host/a.bam --algo X out",
         "driver -i https://***@host/a.bam --algo X out"},
        {"driver -i ftp://token@host", "driver -i ftp://***@host"},
        {"driver -i http://u:p@w@host:80/p@q.bam", "driver -i http://***@host:80/p@q.bam"},
        {"driver --interval=https://u:p@h/i.bed", "driver --interval=https://***@h/i.bed"},
        // Signed-URL and token parameters, in any letter case, in the query
        // or the fragment; the other parameters stay.
        {"driver -i https://b.s3.amazonaws.com/a.bam?X-Amz-Algorithm=AWS4-HMAC-SHA256"
         "&X-Amz-Credential=AKIA%2F2024&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600"
         "&X-Amz-SignedHeaders=host&X-Amz-Security-Token=FQo&X-Amz-Signature=abc123 out.bam",
         "driver -i https://b.s3.amazonaws.com/a.bam?X-Amz-Algorithm=AWS4-HMAC-SHA256"
         "&X-Amz-Credential=***&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600"
         "&X-Amz-SignedHeaders=host&X-Amz-Security-Token=***&X-Amz-Signature=*** out.bam"},
        {"a https://h/x?sv=2020&sig=ZZZ&se=1", "a https://h/x?sv=2020&sig=***&se=1"},
        {"a https://h/x?AWSAccessKeyId=AK&Expires=1&Signature=S",
         "a https://h/x?AWSAccessKeyId=***&Expires=1&Signature=***"},
        {"a http://h/x?token=t;password=p#access_token=q",
         "a http://h/x?token=***;password=***#access_token=***"},
        {"a https://u:p@h?api_key=k&key=", "a https://***@h?api_key=***&key="},
        // Several URLs on one line.
        {"d -i https://a:b@h1/x -i https://h2/y?sig=1",
         "d -i https://***@h1/x -i https://h2/y?sig=***"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactCommandLine(c.in), c.out) << c.in;
}

}  // namespace plx
