// What tells one tty from another: see commtty.h.
#include "commtty.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/sysmacros.h>

namespace {

namespace fs = std::filesystem;

// Every pseudo-terminal slave is the same kind of device, whichever of the
// majors its index falls in.
constexpr unsigned kPtySlaveMajor = 136, kPtySlaveMajors = 8;

// The string is allocated once and never freed, so it outlives static destructors. SetSysfsRoot
// assigns through the returned reference, without a lock.
std::string &SysfsRoot()
{
    static std::string *psRoot = new std::string("/sys");
    return *psRoot;
}

// The first line of a sysfs attribute, blanks at its end taken off; "" for
// one that is not there.
std::string Attribute(const fs::path &p)
{
    std::ifstream in(p);
    std::string   s;
    // An empty file fails getline as well, so it reads the same as a missing one.
    if (!in || !std::getline(in, s))
        return "";
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Compares whole path components, not characters: /sys2/x is not under /sys, while root counts as
// under itself.
bool Under(const fs::path &p, const fs::path &root)
{
    auto [itRoot, itP] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return itRoot == root.end();
}

} // namespace

void SetSysfsRoot(const std::string &sRoot) { SysfsRoot() = sRoot; }

std::string UsbIdentity(dev_t rdev)
{
    std::error_code ec;
    // The root is resolved too, since the device path below comes out with its links resolved and
    // Under would otherwise fail on a root reached through a link.
    fs::path root = fs::canonical(SysfsRoot(), ec);
    if (ec)
        return "";
    fs::path dev = root / "dev/char" / (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev))) / "device";
    // Resolving the links gives the real device directory, so that parent_path climbs the device
    // tree.
    fs::path p = fs::canonical(dev, ec);
    if (ec)
        return "";
    // Up from the tty's device: the USB interface it belongs to, then the
    // USB device, which has a vendor and a product.
    std::string sInterface;
    for (; Under(p, root) && p != root; p = p.parent_path()) {
        // The value nearest the tty is kept; directories further up cannot replace it.
        if (sInterface.empty())
            sInterface = Attribute(p / "bInterfaceNumber");
        std::string sVendor = Attribute(p / "idVendor"), sProduct = Attribute(p / "idProduct");
        if (sVendor.empty() || sProduct.empty())
            continue;
        std::string sSerial = Attribute(p / "serial");
        std::string sId = sVendor + ":" + sProduct;
        // Without a serial number the name of the USB device's directory stands in, so moving such
        // an adapter to another port changes its identity.
        sId += sSerial.empty() ? " at USB port " + p.filename().string() : " serial " + sSerial;
        if (!sInterface.empty())
            sId += " if " + sInterface;
        return sId;
    }
    return "";
}

TtyFacts FactsOf(const struct stat &st, const NAMEWALK &w)
{
    TtyFacts facts;
    facts.fChar = S_ISCHR(st.st_mode);
    unsigned uMajor = major(st.st_rdev);
    // Majors 136 to 143.
    facts.fPty = facts.fChar && uMajor >= kPtySlaveMajor && uMajor < kPtySlaveMajor + kPtySlaveMajors;
    facts.ulKind = facts.fPty ? kPtySlaveMajor : uMajor;
    facts.rdev = st.st_rdev;
    facts.uid = st.st_uid;
    facts.gid = st.st_gid;
    facts.mode = st.st_mode & 07777;
    if (facts.fChar && !facts.fPty)
        facts.sUsbId = UsbIdentity(st.st_rdev);
    facts.fViaLink = w.usLinks > 0;
    facts.devLink = w.devLastLink;
    facts.inoLink = w.inoLastLink;
    facts.llLinkChangeNs = w.llLastLinkChangeNs;
    return facts;
}

std::vector<TtyDiff> TtyDifferences(const TtyFacts &was, const TtyFacts &now)
{
    constexpr mode_t     kWrite = S_IWUSR | S_IWGRP | S_IWOTH;
    std::vector<TtyDiff> diffs;
    if (!now.fChar)
        diffs.push_back(TtyDiff::NotChar);
    else if (now.ulKind != was.ulKind)
        diffs.push_back(TtyDiff::Kind);
    if (now.uid != was.uid)
        diffs.push_back(TtyDiff::Owner);
    if (now.gid != was.gid)
        diffs.push_back(TtyDiff::Group);
    // Only added write bits count: from 0620 to 0622 leaves 0002 and is a difference, from 0660 to
    // 0600 leaves 0 and is none.
    if ((now.mode & kWrite & ~was.mode) != 0)
        diffs.push_back(TtyDiff::Mode);
    // The identity checks below run only when kind, owner, group and mode have passed, so both
    // sides are pseudo-terminals or neither is.
    if (!diffs.empty())
        return diffs;
    if (was.fPty) {
        // All three must match for the link to be the old one; a new link that reuses the inode
        // number still differs by its change time.
        bool fSameLink = now.devLink == was.devLink && now.inoLink == was.inoLink &&
                         now.llLinkChangeNs == was.llLinkChangeNs;
        if (!was.fViaLink || !now.fViaLink || fSameLink)
            diffs.push_back(TtyDiff::PtyLink);
    } else if (!was.sUsbId.empty() || !now.sUsbId.empty()) {
        // The device number is not compared here, so an adapter that returns under another minor
        // number still matches.
        if (now.sUsbId != was.sUsbId)
            diffs.push_back(TtyDiff::UsbId);
    } else if (now.rdev != was.rdev) {
        diffs.push_back(TtyDiff::Number);
    }
    return diffs;
}
