/*
 * Checks everything a helper sends before any of it is used. readAnswers takes exactly one waiting
 * datagram and checks its size, version, request number and kind, and checkedSize bounds an
 * announced size by the request's box. takePixels copies pixels out of the shared memfd only after
 * size and hole checks. clearBuffer then punches the whole buffer back to holes, so the next
 * takePixels hole check can only pass on pages written since. refusalText turns the fixed message
 * field into bounded, displayable text.
 */
#include "answer_check.h"

#include "error.h"
#include "picture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace decoding {

std::vector<protocol::Answer> readAnswers(int socket, quint32 number, int count)
{
    // Count is checked before receiving, so the buffer below always holds `count` answers.
    if (count < 1 || count > protocol::kMaxBatch)
        throw Violation{"no such request"};
    // One byte more than the most answers, so that a longer datagram shows.
    alignas(protocol::Answer) char data[protocol::kMaxBatch * sizeof(protocol::Answer) + 1];
    // Non-blocking: with no datagram waiting, the result is negative and not truncated, which the
    // next check reports as gone.
    protocol::Received r = protocol::receive(socket, data, sizeof data, MSG_DONTWAIT);
    const int descriptors = r.fdCount;
    // Descriptors are closed before any check can throw, so no rejection path leaks them; only
    // their number is kept for the check below.
    r.closeAll();
    if (r.bytes == 0 || (r.bytes < 0 && !r.truncated))
        throw Violation{"gone"}; // crashed, or killed by its memory limit
    if (r.truncated)
        throw Violation{"cut datagram or control data"};
    if (descriptors > 0)
        throw Violation{"descriptor in an answer"};
    // Exact length: a count of 3 needs exactly 3 * sizeof(Answer) bytes, so a datagram one byte
    // over the largest batch is caught here.
    if (size_t(r.bytes) != size_t(count) * sizeof(protocol::Answer))
        throw Violation{"answer of another size"};
    std::vector<protocol::Answer> answers(static_cast<size_t>(count));
    std::memcpy(answers.data(), data, size_t(r.bytes));
    for (const protocol::Answer &answer : answers) {
        if (answer.version != protocol::kVersion)
            throw Violation{"another protocol version"};
        if (answer.number != number)
            throw Violation{"answer to another request"};
        // No default label, so any kind outside the three listed falls out of the switch to the
        // throw.
        switch (answer.kind) {
        case protocol::AnswerKind::Size:
        case protocol::AnswerKind::Done:
        case protocol::AnswerKind::Refused:
            continue;
        }
        throw Violation{"unknown answer"};
    }
    return answers;
}

protocol::Answer readAnswer(int socket, quint32 number) { return readAnswers(socket, number, 1).front(); }

QSize checkedSize(const protocol::Answer &answer, int box)
{
    // Widened to qint64 so the area below cannot overflow int.
    const qint64 w = answer.width, h = answer.height;
    if (w <= 0 || h <= 0)
        throw Violation{"empty size"};
    // With a box, each side must fit: box 100 rejects 120x80. With box 0, only the area is
    // bounded.
    if (box > 0 ? (w > box || h > box) : w * h > kMaxPicturePixels)
        throw Violation{"larger than asked for"};
    return QSize(int(w), int(h));
}

QImage takePixels(int memfd, QSize size, qint64 offset)
{
    // Four bytes per ARGB32 pixel: 100x80 needs 32000 bytes.
    const qint64 bytes = qint64(size.width()) * size.height() * 4;
    struct stat st{};
    if (offset < 0 || ::fstat(memfd, &st) != 0 || qint64(st.st_size) - offset < bytes)
        throw Violation{"buffer smaller than its pixels"};
    // The first hole from their start lies past the pixels: every page of
    // them was written (or the helper kept writing into it, which can only
    // spoil its own pictures).
    const off_t hole = ::lseek(memfd, off_t(offset), SEEK_HOLE);
    // SEEK_HOLE gives the first hole at or after offset, and end of file counts as one. So a fully
    // written region yields a hole at or beyond offset + bytes.
    if (hole < 0 || qint64(hole) - offset < bytes)
        throw Violation{"pixels not written"};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // The copy below fills the image as one block, which needs rows with no padding.
    if (image.isNull() || image.bytesPerLine() != qsizetype(size.width()) * 4)
        throw platform::Error(QStringLiteral("out of memory"));
    char *p = reinterpret_cast<char *>(image.bits());
    for (qint64 done = 0; done < bytes;) {
        // Each read is capped at 1 GiB, and a short read resumes from `done`.
        const ssize_t n = ::pread(memfd, p + done, size_t(qMin<qint64>(bytes - done, 1 << 30)), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Violation{"buffer cut short"}; // cannot be while sealed
        done += n;
    }
    return image;
}

void clearBuffer(int memfd)
{
    // All of it, whatever else the helper wrote there.
    struct stat st{};
    // KEEP_SIZE keeps the file's length, so later fstat size checks still see the whole buffer.
    if (::fstat(memfd, &st) != 0 ||
        ::fallocate(memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0)
        throw platform::Error(QStringLiteral("cannot clear the thumbnail buffer"));
}

QString refusalText(const protocol::Answer &answer)
{
    // The field may have no terminator; strnlen bounds the text to it.
    const size_t n = strnlen(answer.message, sizeof answer.message);
    QString text;
    int count = 0;
    // fromUtf8 replaces invalid sequences, and toUcs4 yields code points, so the limit counts
    // characters rather than UTF-16 units.
    for (uint c : QString::fromUtf8(answer.message, qsizetype(n)).toUcs4()) {
        // The 201st character ends the loop, leaving at most kMaxRefusalLength.
        if (++count > kMaxRefusalLength)
            break;
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            c = QChar::ReplacementCharacter;
            break;
        default:
            break;
        }
        // A code point beyond the BMP appends two UTF-16 units.
        text += QStringView(QChar::fromUcs4(c));
    }
    return text;
}

} // namespace decoding
