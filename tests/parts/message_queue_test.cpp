#include "parts/message_queue.hpp"

#include <gtest/gtest.h>

namespace velmora::parts::message_queue {
namespace {

TEST(MessageQueue, UrlsKeepTheirShapeAndFormEncodeEveryValue) {
    EXPECT_EQ(
        consumer_url(
            "wss://q.example/ws/v2/consumer/persistent/public/default", "topic-1", "Sub0123456",
            {{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", "a b+c/d=e&f%g~h*i-j.k_l"}}),
        "wss://q.example/ws/v2/consumer/persistent/public/default/topic-1/Sub0123456"
        "?subscriptionType=Key_Shared&receiverQueueSize=50&token=a+b%2Bc%2Fd%3De%26f%25g%7Eh*i-j.k_l");
    EXPECT_EQ(consumer_url("wss://q/c", "t", "s", {}), "wss://q/c/t/s");
    EXPECT_EQ(producer_url("wss://q.example/ws/v2/producer/persistent/public/default", "responses", "x.y=z"),
              "wss://q.example/ws/v2/producer/persistent/public/default/responses?token=x.y%3Dz");
    // Bytes beyond ASCII are encoded one by one.
    EXPECT_EQ(form_encode("\xc3\xa9"), "%C3%A9");
}

TEST(MessageQueue, AcknowledgementAndProducerFormsKeepTheirKeyOrder) {
    EXPECT_EQ(acknowledgement(AckForm::AckThenId, "CAAQAw=="), R"({"ack":true,"messageId":"CAAQAw=="})");
    EXPECT_EQ(acknowledgement(AckForm::IdOnly, "CAAQAw=="), R"({"messageId":"CAAQAw=="})");
    EXPECT_EQ(acknowledgement(AckForm::IdThenAck, "CAAQAw=="), R"({"messageId":"CAAQAw==","ack":true})");
    // Ids are escaped as JSON requires.
    EXPECT_EQ(acknowledgement(AckForm::IdOnly, "a\"b"), R"({"messageId":"a\"b"})");
    EXPECT_EQ(producer_message("eyJhIjoxfQ=="), R"({"payload":"eyJhIjoxfQ=="})");
    EXPECT_EQ(producer_message("eyJhIjoxfQ==", "req-1"), R"({"payload":"eyJhIjoxfQ==","context":"req-1"})");
}

TEST(MessageQueue, ReadsConsumerMessagesStrictly) {
    auto m = read_consumer_message(R"({"publishTime":"t","payload":"aGk=","messageId":"id-1","properties":{}})");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->message_id, "id-1");
    EXPECT_EQ(m->payload, "aGk=");
    for (const char* bad : {R"({"payload":"aGk="})", R"({"messageId":"i"})", R"({"messageId":1,"payload":"aGk="})",
                            R"({"messageId":"i","payload":"aGk=","payload":"aGk="})",
                            R"({"messageId":"i","payload":"aGk="} {})", R"(["i","aGk="])", "not json"})
        EXPECT_FALSE(read_consumer_message(bad)) << bad;
}

}  // namespace
}  // namespace velmora::parts::message_queue
