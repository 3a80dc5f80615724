/*
 * Checks the message log through its global record g_log_info, using files of a simulated device.
 * A test opens the log, writes with QEL_LOG and reads the file back while the stream is still
 * open, so it sees what has already reached the file. With no open stream the same macro writes to
 * standard error, which the tests capture instead. The functions under test take device paths,
 * while the test's own file access goes through at().
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "qel_log_message.h"
#include "sim_device.h"

namespace {

using simdev::SimDevice;

// Creates the log directory before a test and releases the log record after it. The record is
// global, so one left open would carry over and break a test that expects no open log.
class LogTest : public SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        // Opening the log fails when its directory is missing, as
        // OpenFailureLeavesNoRecordAndReportsWithTheColouredPrefix shows with another path.
        simdev::make_dirs(at("/cache/dwo_fota"));
    }
    void TearDown() override
    {
        qel_release_message_file();
        SimDevice::TearDown();
    }
};

TEST_F(LogTest, WithoutAnOpenLogTaggedLinesGoToStandardError)
{
    testing::internal::CaptureStderr();
    QEL_LOG("main", "Input error!\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "main : Input error!\n");
}

TEST_F(LogTest, OpenTruncatesOrAppendsAndMessagesAreFlushedAtOnce)
{
    simdev::write_text(at("/cache/dwo_fota/log_qel"), "old line\n");
    // The last argument selects the mode: 1 appends to what the file holds, 0 starts it empty.
    ASSERT_EQ(qel_open_message_file(&g_log_info, "/cache/dwo_fota/log_qel", 1), 0);
    QEL_LOG("prepare_work", "prepare success!\n");
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/log_qel")),
              "old line\nprepare_work : prepare success!\n");
    qel_release_message_file();

    ASSERT_EQ(qel_open_message_file(&g_log_info, "/cache/dwo_fota/log_qel", 0), 0);
    QEL_LOG("t", "%s=%d\r\n", "x", 5);
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/log_qel")), "t : x=5\r\n");
}

TEST_F(LogTest, TheCapIsCheckedBeforeEachMessageAndNeverEnforcedByTruncation)
{
    std::string path = at("/cache/dwo_fota/log_qel");
    ASSERT_EQ(qel_open_message_file(&g_log_info, "/cache/dwo_fota/log_qel", 1), 0);
    // Growing the file by its path puts it one byte below 4 MiB without writing that much. The
    // stream was opened to append, so the next message lands at this new end.
    ASSERT_EQ(truncate(path.c_str(), 4194303), 0);
    QEL_LOG("tag", "%s\n", "this message passes the cap");
    long size_after_first = static_cast<long>(simdev::read_bytes(path).size());
    // The 34 bytes are "tag : " (6), the text (27) and the line end (1). The whole message is kept
    // although it crosses 4 MiB.
    EXPECT_EQ(size_after_first, 4194303L + 34);
    testing::internal::CaptureStderr();
    QEL_LOG("tag", "dropped\n");
    // A message dropped at the cap vanishes silently; it does not fall back to standard error as
    // it would without an open log.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(static_cast<long>(simdev::read_bytes(path).size()), size_after_first);
}

// A bound keeps the log within whole 4 KiB blocks: the first message past it leaves the stop
// line, while that fits, and nothing follows; a bound below what the file holds keeps it to its
// blocks; reopening lifts the bound.
TEST_F(LogTest, ABoundStopsTheLogAtWholeBlocksWithOneLine)
{
    const std::string path = at("/cache/dwo_fota/log_qel");
    const std::string stop = "QEL_LOG : log stopped: /cache keeps its room for the update\n";
    const std::string line(99, 'x');
    for (int64_t bound : {int64_t{12288}, int64_t{12287}, int64_t{0}}) {
        SCOPED_TRACE(bound);
        // Each round starts again from 5000 bytes, which take up two 4 KiB blocks. That is why a
        // bound of 0 still leaves room up to 8192.
        simdev::write_text(path, std::string(5000, 'o'));
        ASSERT_EQ(qel_open_message_file(&g_log_info, "/cache/dwo_fota/log_qel", 1), 0);
        qel_log_limit(bound);
        for (int i = 0; i < 200; ++i) {
            QEL_LOG("tag", "%s\n", line.c_str());
        }
        const std::string text = simdev::read_text(path);
        const size_t limit = bound == 12288 ? 12288 : 8192;
        EXPECT_LE(text.size(), limit);
        // Stopped by the message that did not fit with the stop line, not before.
        EXPECT_GT(text.size() + (sizeof "tag : " - 1) + line.size() + 1, limit);
        ASSERT_GE(text.size(), stop.size());
        EXPECT_EQ(text.substr(text.size() - stop.size()), stop);
        // The first match is also the last line, so the stop line was written just once.
        EXPECT_EQ(text.find("QEL_LOG"), text.size() - stop.size());
        qel_release_message_file();
    }
    // The last round left the log stopped, so finding this message proves that the stop did not
    // outlive the record.
    ASSERT_EQ(qel_open_message_file(&g_log_info, "/cache/dwo_fota/log_qel", 1), 0);
    QEL_LOG("tag", "after a reopen\n");
    EXPECT_NE(simdev::read_text(path).find("tag : after a reopen\n"), std::string::npos);
}

TEST_F(LogTest, AFileDeletedWhileOpenReadsAsSizeZeroAndKeepsTakingMessages)
{
    ASSERT_EQ(qel_open_message_file(&g_log_info, "/cache/dwo_fota/log_qel", 0), 0);
    ASSERT_EQ(unlink(at("/cache/dwo_fota/log_qel").c_str()), 0);
    // The size is looked up by name, and the name is gone; the open stream still refers to the
    // deleted file, so its position is what shows the write.
    EXPECT_EQ(qel_message_file_size(g_log_info), 0u);
    QEL_LOG("tag", "still written\n");
    EXPECT_EQ(ftell(g_log_info->stream), static_cast<long>(sizeof "tag : still written\n" - 1));
}

TEST_F(LogTest, OpenFailureLeavesNoRecordAndReportsWithTheColouredPrefix)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(qel_open_message_file(&g_log_info, "/no/such/dir/log_qel", 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_log_info, nullptr);
    // rfind with position 0 tests for a prefix; the system's error text after it is left open.
    EXPECT_EQ(err.rfind("\033[47;34mqel_open_message_file:\033[0mfile open: ", 0), 0u) << err;
}

TEST_F(LogTest, SizeQueryOfAMissingRecordOrNameIsAllOnes)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_message_file_size(nullptr), 0xFFFFFFFFu);
    // Value initialisation leaves the file name empty, which is the second refusal, apart from a
    // null record.
    log_info closed{};
    EXPECT_EQ(qel_message_file_size(&closed), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[src/qel_log_message : 19] p_log_info = NULL\n"
              "[src/qel_log_message : 23] log_file_name illegal.\n");
}

TEST_F(LogTest, CloseIsIdempotentAndAClosedRecordFallsBackToStandardError)
{
    ASSERT_EQ(qel_open_message_file(&g_log_info, "/cache/dwo_fota/log_qel", 0), 0);
    qel_close_message_file(g_log_info);
    qel_close_message_file(g_log_info);
    qel_close_message_file(nullptr);
    // Closing keeps the record itself allocated and only clears its stream and name; TearDown
    // releases it.
    EXPECT_EQ(g_log_info->stream, nullptr);
    EXPECT_EQ(g_log_info->log_file_name[0], '\0');
    testing::internal::CaptureStderr();
    QEL_LOG("main", "after close\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "main : after close\n");
}

}  // namespace
