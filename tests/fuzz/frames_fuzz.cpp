// Fuzz target: what outside input can put on the line.  The protocol has
// no escapes, so the rules are about the ESC that opens and closes every
// frame.
//
// Input: byte 0 picks what the rest is.
//   Even: the bytes of a file that "RSDAuth" is called on.  A file whose
//   text (up to its first Ctrl-Z) holds an ESC must give 14 with nothing
//   written to the line and the file unchanged; any other file must reach
//   the line as the header, the converted text (CR LF and LF a blank, a
//   lone CR as it is) and the trailer, byte for byte, and be stamped.
//   Odd: the buffer of an authentication request from another process
//   (usBuffLen is its length).  One A command (ESC "~~A}" in front, ESC
//   "~~}" at the end, no other ESC) must reach the line as it stands and be
//   answered with the device's code; anything else must reach nothing and
//   get no answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <kzmtrace.h>

#include "fakeline.h"
#include "process/global.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "rexx/rsdrxini.h"
#include "rexx/rxrrexx.h"

using fuzzline::Fail;

// The interpreter's registration, which the library calls from
// InitializeRsdRxApi: every name is taken.
extern "C" APIRET APIENTRY RexxRegisterFunctionDll(PCSZ, PCSZ, PCSZ) { return 0; }

namespace {

const std::string ESC = "\x1b";
const std::string kOpening = ESC + "~~A}", kClosing = ESC + "~~}";
const std::string kHeader = ESC + "~~A}~G0202612221200}~G3K3Y123}~{";
const std::string kTrailer = "}" + kClosing;
const std::string kMac = "0123456789ABCDEF";

bool EndsWith(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The device: answers the set-up, and an A command once it is closed.
void Device(fuzzline::Line &l)
{
    const std::string &w = l.written;
    if (w == ESC + "~~X}")
        l.pending += ESC + "~~000 00000000 RSD001\r";
    else if (w.compare(0, kOpening.size(), kOpening) == 0 && EndsWith(w, kClosing))
        l.pending += ESC + "~~000 -RSD001~G1{" + kMac + "}\r";
}

procnode   *gprOther = nullptr;
std::string gFile;

void Setup()
{
    static bool fDone = false;
    if (fDone)
        return;
    fuzzline::NamePortsOnce();
    gprOther = GETEXTPROCNODE();
    std::strcpy(gprOther->szName, "OTHER");
    fuzzline::TheLine().onWrite = Device;
    fuzzline::Install();
    char tmpl[] = "/tmp/qvt-fuzz-frames-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        Fail("mkdtemp failed");
    gFile = std::string(tmpl) + "/file";
    fDone = true;
}

std::string Call(APIRET (*fn)(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING), const std::string &arg)
{
    std::string a = arg;
    RXSTRING argv{a.size(), a.data()};
    char acResult[256];
    RXSTRING result{sizeof acResult, acResult};
    fn("F", arg.empty() ? 0 : 1, &argv, "SESSION", &result);
    return std::string(result.strptr, result.strlength);
}

void Send(uint32_t type, const std::string &payload)
{
    msgheader *m = GETMSG(type, static_cast<uint32_t>(payload.size()), gprOther, 1, "fuzz", __LINE__);
    std::memcpy(m + 1, payload.data(), payload.size());
    if (SENDBYPID(gprProcNode->nPid, m, gprOther, 1, "fuzz", __LINE__) != KZM_SEND_OK)
        Fail("SENDBYPID failed");
}

// A fresh process, set up, with its keys: an input always means the same.
void FreshProcess()
{
    if (gprProcNode != nullptr)
        RxrCleanUp(gprProcNode);
    if (Call(INITIALIZERSDRXAPI, "") != "0")
        Fail("InitializeRsdRxApi did not make a process");
    fuzzline::Line &line = fuzzline::TheLine();
    line.pending.clear();
    line.written.clear();
    if (Call(RSDSETUP, "COM1") != "0")
        Fail("the set-up failed");
    Send(RSD_TIMESTMP_RECD, std::string("202612221200\0\0", 14));
    Send(RSD_SESSKEY_RECD, std::string("K3Y123\0", 7));
    if (Call(RSDBLOCKWAIT, "-1") != "0")
        Fail("the keys were not taken");
    line.written.clear();
    KzmTraceClear();
}

// The text the device gets for a file: the text-mode reading, whose line
// ends become blanks, up to the first Ctrl-Z.
std::string Converted(const std::string &file)
{
    std::string out;
    for (size_t i = 0; i < file.size() && file[i] != '\x1a'; ++i) {
        if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') {
            out += ' ';
            ++i;
        } else {
            out += file[i] == '\n' ? ' ' : file[i];
        }
    }
    return out;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void FileText(const std::string &file)
{
    {
        std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
        out << file;
    }
    std::string value = Call(RSDAUTH, gFile);
    const std::string &written = fuzzline::TheLine().written;
    std::string text = Converted(file);
    std::string now = ReadFile(gFile);
    if (text.find(ESC) != std::string::npos) {
        if (value != "14")
            Fail("a text with an ESC gave", value);
        if (!written.empty())
            Fail("a text with an ESC reached the line:", std::to_string(written.size()) + " bytes");
        if (now != file)
            Fail("a refused file was changed");
        return;
    }
    if (value != "202612221200")
        Fail("a text without an ESC gave", value);
    if (written != kHeader + text + kTrailer)
        Fail("the line got other bytes than the frame of the text");
    std::string stamped = file.size() < 8 ? kMac.substr(0, 8) : kMac.substr(0, 8) + file.substr(8);
    if (now != stamped)
        Fail("the file is not the text with its stamp");
}

bool OneACommand(const std::string &b)
{
    if (b.size() < kOpening.size() + kClosing.size())
        return false;
    if (b.compare(0, kOpening.size(), kOpening) != 0 || !EndsWith(b, kClosing))
        return false;
    return b.find(ESC, 1) == b.size() - kClosing.size();
}

void ServiceBuffer(const std::string &buffer)
{
    std::string payload(2, '\0');
    uint16_t usLen = static_cast<uint16_t>(buffer.size());
    std::memcpy(payload.data(), &usLen, 2);
    Send(RSD_AUTHENTICATE, payload + buffer);
    if (Call(RSDBLOCKWAIT, "-1") != "0")
        Fail("the request ended the process");
    const std::string &written = fuzzline::TheLine().written;
    int answers = 0;
    while (msgheader *m = DEQUEUEMSG(&gprOther->rmqInternal, gprOther, 1, "fuzz", __LINE__)) {
        if (m->ulType != RSD_RSP_AUTH || std::string(reinterpret_cast<rsdrspauth *>(m)->acRsdMac) != kMac)
            Fail("an answer that is not the device's code");
        ++answers;
        RETMSG(m, gprOther, 1, "fuzz", __LINE__);
    }
    if (OneACommand(buffer)) {
        if (written != buffer)
            Fail("an A command did not reach the line as it came");
        if (answers != 1)
            Fail("an A command got answers:", std::to_string(answers));
    } else {
        if (!written.empty())
            Fail("a buffer that is not one A command reached the line:", std::to_string(written.size()) + " bytes");
        if (answers != 0)
            Fail("a refused buffer was answered");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8193)
        return 0;
    Setup();
    FreshProcess();
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((data[0] & 1) == 0)
        FileText(rest);
    else
        ServiceBuffer(rest);
    return 0;
}
