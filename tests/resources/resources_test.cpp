// Reads the resources back from the built FenroVPN.exe the way Windows uses
// them: the icon group 2 with its five PNG images, the manifest 1 and the
// version information.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/win32_fixtures.h"
#include "win32/utf16.h"

namespace {

// The static is built on the first call and lives until the program ends, so the c_str() pointers
// handed to Windows from the returned reference stay valid.
const std::wstring& exePath() {
  static const std::wstring path = windowsPath(FENRO_EXE_PATH);
  return path;
}

// The image a size came from, as committed beside the resource script.
std::string committedImage(int size) {
  std::string unixPath = std::string(FENRO_RESOURCES_DIR) + "/fenro-" + std::to_string(size) + ".png";
  return readFileBytes(toUtf8(windowsPath(unixPath)));
}

#pragma pack(push, 2)
struct GroupIconHeader {
  WORD reserved;
  WORD type;  // 1 for icons
  WORD count;
};
// One record per image, following the header without gaps. In this resource form the last field is
// a resource id, where an .ico file has an offset into the file.
struct GroupIconEntry {
  BYTE width;   // 0 would mean 256
  BYTE height;
  BYTE colorCount;
  BYTE reserved;
  WORD planes;
  WORD bitCount;
  DWORD bytesInRes;
  WORD id;  // the image's RT_ICON id
};
#pragma pack(pop)
// The entry's fields fill 14 bytes. Without the two-byte packing the DWORD's alignment would round
// the size up to 16, and every entry after the first would be read from the wrong place.
static_assert(sizeof(GroupIconHeader) == 6 && sizeof(GroupIconEntry) == 14);

constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);
// Keep these ascending: the group test compares a sorted list with them. Each must also fit the
// BYTE width of an entry, where 256 would be stored as 0.
constexpr int iconSizes[] = {16, 32, 48, 64, 128};

// A PNG's width or height from its IHDR chunk (big-endian, at 16 and 20).
unsigned pngDimension(const std::string& png, size_t offset) {
  // Too short an image gives 0, which can't equal the width of a listed icon.
  if (png.size() < offset + 4) return 0;
  unsigned value = 0;
  // The bytes 00 00 00 80 give 128. Without the cast, a signed char 0x80 would be extended to a
  // negative number and set all the upper bits.
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[offset + i]);
  return value;
}

// The value of attribute name in the first element that starts with open,
// searched from `from`; empty when either is missing.
std::string attribute(std::string_view text, std::string_view open, std::string_view name,
                      size_t from = 0) {
  size_t start = text.find(open, from);
  if (start == std::string_view::npos) return "";
  // The search stays inside this element, so an attribute of a later one can't be returned.
  // Without a closing bracket the element runs to the end of the text.
  std::string_view element = text.substr(start, text.find('>', start) - start);
  // The leading space keeps the name from matching the tail of a longer attribute name. It also
  // means that the manifest must have a plain space before the attribute and double quotes around
  // its value.
  std::string key = " " + std::string(name) + "=\"";
  size_t at = element.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  return std::string(element.substr(at, element.find('"', at) - at));
}

// The project's four-part version, as the build names it.
constexpr WORD versionParts[4] = {FENRO_VERSION_PARTS};

// The manifest's assembly identity has a fixed version of its own, whatever the product's.
constexpr char kAssemblyVersion[] = "1.0.0.0";

// Each test gets a new fixture and so its own mapping of the executable. The icon and manifest
// text tests read through module_, while the activation context and version tests open the file by
// its path.
class ExeResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags map the file for its resources alone: no code of the program runs and its
    // imports aren't resolved.
    module_ = LoadLibraryExW(exePath().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "error " << GetLastError();
  }

  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and then there is no module to
    // free.
    if (module_) FreeLibrary(module_);
  }

  // The bytes of resource id of the given type; empty when it is absent.
  std::string resource(const wchar_t* type, int id) const {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return "";
    HGLOBAL loaded = LoadResource(module_, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) return "";
    // The size is passed explicitly because image and group data contain zero bytes. The string is
    // a copy, so callers may change it and hand out non-const pointers to it.
    return std::string(static_cast<const char*>(bytes), SizeofResource(module_, found));
  }

  // Returns the group's entries in stored order, or none when the group is absent or its header
  // and size don't agree.
  std::vector<GroupIconEntry> iconGroupEntries() const {
    std::string group = resource(RT_GROUP_ICON, 2);
    GroupIconHeader header{};
    if (group.size() < sizeof header) return {};
    std::memcpy(&header, group.data(), sizeof header);
    // The size must match exactly: five images need 6 + 5 * 14 = 76 bytes. The copy into the
    // vector below relies on this check to stay within count entries.
    if (header.reserved != 0 || header.type != 1 ||
        group.size() != sizeof header + header.count * sizeof(GroupIconEntry)) {
      return {};
    }
    std::vector<GroupIconEntry> entries(header.count);
    std::memcpy(entries.data(), group.data() + sizeof header, group.size() - sizeof header);
    return entries;
  }

  HMODULE module_ = nullptr;
};

TEST_F(ExeResources, IconGroupTwoHoldsTheFiveCommittedPngImages) {
  // Checked separately because iconGroupEntries returns an empty list both for a missing group and
  // for a malformed one.
  ASSERT_FALSE(resource(RT_GROUP_ICON, 2).empty()) << "no icon group 2 in " << FENRO_EXE_PATH;
  std::vector<GroupIconEntry> entries = iconGroupEntries();
  ASSERT_EQ(entries.size(), std::size(iconSizes));

  std::vector<int> listed;
  for (const GroupIconEntry& entry : entries) listed.push_back(entry.width);
  // Sorting makes the order inside the group irrelevant, while a missing, extra or repeated size
  // still fails the comparison.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, std::vector<int>(std::begin(iconSizes), std::end(iconSizes)));

  for (const GroupIconEntry& entry : entries) {
    SCOPED_TRACE("icon of " + std::to_string(entry.width) + " px");
    EXPECT_EQ(entry.height, entry.width);
    EXPECT_EQ(entry.colorCount, 0);
    EXPECT_EQ(entry.planes, 1);
    EXPECT_EQ(entry.bitCount, 32);

    std::string image = resource(RT_ICON, entry.id);
    EXPECT_EQ(image.size(), entry.bytesInRes);
    EXPECT_EQ(image.substr(0, pngSignature.size()), pngSignature);
    // A PNG has 8 signature bytes and a 4-byte chunk length before the first chunk's type, which
    // puts IHDR at 12, the width at 16 and the height at 20.
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(pngDimension(image, 16), entry.width);
    EXPECT_EQ(pngDimension(image, 20), entry.height);
    // Compared inside EXPECT_TRUE so that a failure doesn't print binary data. The width is cast
    // to int in the message because a BYTE would be streamed as a character.
    EXPECT_TRUE(image == committedImage(entry.width)) << "the executable's image differs from fenro-"
                                                      << int(entry.width) << ".png";
  }
}

// Windows chooses an image by size from the group directory and turns its
// PNG into an icon of that size.
TEST_F(ExeResources, WindowsMakesAnIconOfEachSize) {
  std::string group = resource(RT_GROUP_ICON, 2);
  ASSERT_FALSE(group.empty());
  std::vector<GroupIconEntry> entries = iconGroupEntries();

  for (int size : iconSizes) {
    SCOPED_TRACE("icon of " + std::to_string(size) + " px");
    // The result is the id of the chosen image, the same number that its group entry holds, or 0
    // on failure.
    int id = LookupIconIdFromDirectoryEx(reinterpret_cast<BYTE*>(group.data()), TRUE, size, size,
                                         LR_DEFAULTCOLOR);
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const GroupIconEntry& e) { return e.id == id; });
    // This has to be fatal, since entry is dereferenced next.
    ASSERT_NE(entry, entries.end()) << "chosen id " << id;
    // Windows settles for the nearest image when a size is missing, so the chosen entry's own
    // width has to be checked.
    EXPECT_EQ(entry->width, size);

    std::string image = resource(RT_ICON, id);
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(image.data()),
                                          static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                          size, size, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << "error " << GetLastError();
    ICONINFO info{};
    // GetIconInfo creates the colour and mask bitmaps for the caller, so both are deleted apart
    // from the icon.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP colour{};
    // A monochrome icon has no colour bitmap, only a mask.
    ASSERT_NE(info.hbmColor, nullptr);
    GetObjectW(info.hbmColor, sizeof colour, &colour);
    EXPECT_EQ(colour.bmWidth, size);
    EXPECT_EQ(colour.bmHeight, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

TEST_F(ExeResources, ManifestOneNamesTheProgramAndItsDependency) {
  std::string manifest = resource(RT_MANIFEST, 1);
  ASSERT_FALSE(manifest.empty()) << "no manifest 1 in " << FENRO_EXE_PATH;
  // This offset divides the manifest in two: a search from 0 finds the program's identity, and one
  // from here finds the dependency's.
  size_t dependency = manifest.find("<dependentAssembly>");
  ASSERT_NE(dependency, std::string::npos);
  // Without any identity, find returns npos, which isn't below the offset either, so that fails
  // here too.
  ASSERT_LT(manifest.find("<assemblyIdentity"), dependency) << "the program's own identity comes first";

  struct Case {
    const char* name;
    size_t from;
    const char* attribute;
    const char* expected;
  } cases[] = {
      {"program name", 0, "name", "FenroVPN"},
      {"program version", 0, "version", kAssemblyVersion},
      {"program architecture", 0, "processorArchitecture", "*"},
      {"program type", 0, "type", "win32"},
      {"dependency name", dependency, "name", "Microsoft.Windows.Common-Controls"},
      {"dependency version", dependency, "version", "6.0.0.0"},
      {"dependency key", dependency, "publicKeyToken", "6595b64144ccf1df"},
      {"dependency language", dependency, "language", "*"},
      {"dependency architecture", dependency, "processorArchitecture", "*"},
      {"dependency type", dependency, "type", "win32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attribute(manifest, "<assemblyIdentity", c.attribute, c.from), c.expected);
  }
}

// The side-by-side loader accepts the manifest (well-formed, dependency found)
// and reads the program's identity and DPI setting from it.
TEST_F(ExeResources, ManifestOneIsAcceptedWithItsDpiSetting) {
  ACTCTXW request{};
  request.cbSize = sizeof request;
  // Without this flag lpResourceName would be ignored.
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = exePath().c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE context = CreateActCtxW(&request);
  // CreateActCtxW reports failure with INVALID_HANDLE_VALUE, not with null.
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << "error " << GetLastError();

  struct Case {
    const wchar_t* ns;
    const wchar_t* name;
    std::wstring expected;
  } cases[] = {
      {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", L"true"},
      {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", L"PerMonitorV2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.name));
    // Zeroed, so that after a failed query the comparison sees an empty string.
    wchar_t value[64] = {};
    SIZE_T written = 0;
    EXPECT_TRUE(QueryActCtxSettingsW(0, context, c.ns, c.name, value, std::size(value), &written))
        << "error " << GetLastError();
    EXPECT_EQ(std::wstring(value), c.expected);
  }

  DWORD index = 1;  // the program's own assembly
  // Holds the structure and also the strings it points to, so it must outlive assembly.
  std::vector<char> buffer(4096);
  SIZE_T needed = 0;
  ASSERT_TRUE(QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext,
                           buffer.data(), buffer.size(), &needed))
      << "error " << GetLastError();
  auto* assembly = reinterpret_cast<ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
  // The length is given in bytes, so it is divided to get characters.
  std::wstring identity(assembly->lpAssemblyEncodedAssemblyIdentity,
                        assembly->ulEncodedAssemblyIdentityLength / sizeof(wchar_t));
  // The encoded identity begins with the bare name, and its attributes follow after commas.
  EXPECT_EQ(identity.substr(0, identity.find(L',')), L"FenroVPN");
  EXPECT_NE(identity.find(L"version=\"" + toWide(kAssemblyVersion) + L"\""), std::wstring::npos)
      << toUtf8(identity);

  ReleaseActCtx(context);
}

TEST_F(ExeResources, VersionInformationNamesTheProduct) {
  DWORD ignored = 0;
  DWORD length = GetFileVersionInfoSizeW(exePath().c_str(), &ignored);
  ASSERT_GT(length, 0u) << "error " << GetLastError();
  // VerQueryValueW returns pointers into this block, not copies, so it has to stay alive and
  // unchanged while they are used.
  std::vector<char> info(length);
  ASSERT_TRUE(GetFileVersionInfoW(exePath().c_str(), 0, length, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(versionParts[1], versionParts[0]));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(versionParts[3], versionParts[2]));
  EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
  EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);

  struct Case {
    const wchar_t* key;
    std::wstring expected;
  } cases[] = {
      {L"ProductName", L"Fenro VPN"},
      {L"ProductVersion", toWide(FENRO_VERSION_FULL)},
      {L"FileVersion", toWide(FENRO_VERSION_FULL)},
      {L"OriginalFilename", L"FenroVPN.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.key));
    wchar_t* value = nullptr;
    // The block name is the language 0409, US English, followed by the code page 04B0, which is
    // 1200 for Unicode. Strings stored under another pair wouldn't be found.
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + c.key;
    ASSERT_TRUE(VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &size));
    EXPECT_EQ(std::wstring(value), c.expected);
  }
}

}  // namespace
