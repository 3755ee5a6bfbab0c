// The names of requests: their normal form, and the access-object path on which their rights
// are checked.
#include "RarUvezIzezoruzInternal.h"

#include "SysFileItf.h"

#include <cstring>
#include <vector>

namespace ft {

RTS_RESULT NormaliseName(const char* pszName, std::string* pOut) {
    if (pszName == nullptr || pOut == nullptr) return ERR_PARAMETER;
    std::string text(pszName);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    const bool rooted = !text.empty() && text.front() == '/';
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t slash = text.find('/', pos);
        if (slash == std::string::npos) slash = text.size();
        const std::string part = text.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Climbing above the name's root would leave the directories the name was mapped to.
            if (parts.empty()) return ERR_PARAMETER;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('/');
        out += parts[i];
    }
    // Room for the ".tmp" and ".bak" names.
    if (out.size() > FILETRANSFER_MAX_NAME - 4) return ERR_PARAMETER;
    *pOut = out;
    return ERR_OK;
}

bool IsPlaceholderName(const std::string& name) {
    if (name.size() < 2 || name.front() != '$' || name.back() != '$') return false;
    if (name.find('$', 1) != name.size() - 1) return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

std::string RightsPath(const std::string& name) {
    // A name that begins with a placeholder ("$visu$/x") names the objects of that placeholder
    // directory; any other is first mapped as the file layer maps it. The whole mapped name is
    // taken: the user manager checks a name without an object of its own on the nearest object
    // above it, so a file is checked on its directory and a directory on itself.
    const bool placeholder = !name.empty() && name.front() == '$' && name.find('$', 1) != std::string::npos;
    if (!placeholder) {
        char mapped[SYSFILE_MAX_PATH] = "";
        if (SysFileGetPath2(name.c_str(), SYSFILE_TYPE_FILE, mapped, sizeof(mapped)) == ERR_OK && mapped[0] != '\0') {
            std::string path(mapped);
            // The access objects of files hang below "/".
            if (path.front() != '/') path = std::string("/") + path;
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            return path;
        }
    }
    if (!name.empty() && name.front() == '/') return name;
    return "/" + name;
}

}  // namespace ft
