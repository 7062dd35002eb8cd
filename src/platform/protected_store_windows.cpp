/*
 * Keeps each entry in a file of its own, encrypted through DPAPI for the current Windows user. A
 * write encrypts in memory, fills a temporary file and renames it over the entry's file; a read
 * decrypts that file, and a removal deletes it. All three derive the file name from the entry, so
 * a change to that mapping loses sight of the files already stored. The entry name is also the
 * DPAPI entropy, so reading needs the same name that writing used.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <dpapi.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/process.h"
#include "platform/product_folder.h"
#include "platform/protected_store.h"
#include "platform/windows_text.h"

namespace norvane {

namespace {

// Call it directly after the failed call, since another Windows call may replace the thread's
// error code.
std::string lastErrorText(const char* what) {
    return std::string(what) + ": " + std::system_category().message(static_cast<int>(GetLastError()));
}

// Any entry name gives a plain file name: lowercase letters, digits, '.', '-' and '_' stay, every other byte
// is %XX. The prefix keeps device names such as CON away, and no two entries share a file although the file
// system ignores case.
std::wstring fileNameOf(const std::string& entry) {
    static const char* const hex = "0123456789ABCDEF";
    std::string name = "entry-";
    for (const char c : entry) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '.' || byte == '-' ||
            byte == '_') {
            name.push_back(c);
        } else {
            // '%' is itself escaped, as %25, so the name stays unambiguous: "Key 1" becomes
            // "entry-%4Bey%201.bin", while "key 1" becomes "entry-key%201.bin".
            name.push_back('%');
            name.push_back(hex[byte >> 4]);
            name.push_back(hex[byte & 15]);
        }
    }
    return wideOfUtf8(name + ".bin");
}

// The blob points into the string and copies nothing, so the string must outlive it and stay
// unchanged. The const_cast only satisfies the struct's type: DPAPI reads its inputs.
DATA_BLOB blobOf(const std::string& bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

class UserEncryptedFiles : public ProtectedStore {
  public:
    explicit UserEncryptedFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::optional<std::string> read(const std::string& entry) override {
        const std::filesystem::path file = folder_ / fileNameOf(entry);
        std::error_code error;
        if (!std::filesystem::exists(file, error)) {
            // A file that is merely missing sets no error; one that cannot be examined does, and
            // must not pass for an absent entry.
            if (error) throw ProtectedStoreError(false, "cannot look for " + utf8OfWide(file.wstring()));
            return std::nullopt;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) throw ProtectedStoreError(false, "cannot open " + utf8OfWide(file.wstring()));
        const std::string encrypted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        DATA_BLOB input = blobOf(encrypted);
        DATA_BLOB entropy = blobOf(entry);
        DATA_BLOB output{};
        // Written for another user, under another entry's name, or damaged: there is no value to give.
        if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &output)) {
            return std::nullopt;
        }
        std::string value(reinterpret_cast<const char*>(output.pbData), output.cbData);
        // DPAPI allocated this buffer and leaves freeing it to the caller; the plain text is wiped
        // first, as LocalFree does not clear it.
        SecureZeroMemory(output.pbData, output.cbData);
        LocalFree(output.pbData);
        return value;
    }

    void write(const std::string& entry, const std::string& value) override {
        DATA_BLOB input = blobOf(value);
        DATA_BLOB entropy = blobOf(entry);
        DATA_BLOB output{};
        if (!CryptProtectData(&input, L"Norvane", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &output)) {
            throw ProtectedStoreError(false, lastErrorText("cannot encrypt"));
        }
        const std::string encrypted(reinterpret_cast<const char*>(output.pbData), output.cbData);
        // This buffer holds only encrypted bytes, so it is freed without wiping.
        LocalFree(output.pbData);

        std::error_code error;
        // A folder that already exists is no error here.
        std::filesystem::create_directories(folder_, error);
        if (error) throw ProtectedStoreError(false, "cannot create " + utf8OfWide(folder_.wstring()));
        const std::filesystem::path file = folder_ / fileNameOf(entry);
        // The process id keeps two processes that write the same entry out of each other's
        // temporary file, and sharing the folder keeps the rename on one volume.
        const std::filesystem::path temporary =
            folder_ / (fileNameOf(entry) + L"." + std::to_wstring(currentProcessId()) + L".tmp");
        // The new content goes to disk beside the old file, then replaces it in one rename: a reader sees
        // the old value or the new one, never a part.
        const HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) throw ProtectedStoreError(false, lastErrorText("cannot write"));
        DWORD written = 0;
        // The flush comes before the rename, so that the new name does not reach the disk ahead of
        // its content.
        const bool complete =
            WriteFile(handle, encrypted.data(), static_cast<DWORD>(encrypted.size()), &written, nullptr) &&
            written == encrypted.size() && FlushFileBuffers(handle);
        // Taken before CloseHandle and DeleteFileW, which may overwrite the error code.
        const std::string failure = complete ? std::string() : lastErrorText("cannot write");
        CloseHandle(handle);
        if (!complete) {
            DeleteFileW(temporary.c_str());
            throw ProtectedStoreError(false, failure);
        }
        if (!MoveFileExW(temporary.c_str(), file.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            const std::string replaceFailure = lastErrorText("cannot replace");
            DeleteFileW(temporary.c_str());
            throw ProtectedStoreError(false, replaceFailure);
        }
    }

    void remove(const std::string& entry) override {
        const std::filesystem::path file = folder_ / fileNameOf(entry);
        if (!DeleteFileW(file.c_str())) {
            const DWORD error = GetLastError();
            // A missing folder counts as well: it does not exist until the first write creates it.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
            throw ProtectedStoreError(false, lastErrorText("cannot remove"));
        }
    }

  private:
    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<ProtectedStore> makeProtectedStoreIn(const std::filesystem::path& folder) {
    return std::make_unique<UserEncryptedFiles>(folder);
}

// Only names the folder; nothing is created until a value is written.
std::unique_ptr<ProtectedStore> makeProtectedStore() {
    return makeProtectedStoreIn(applicationSupportFolder() / L"protected");
}

}  // namespace norvane
