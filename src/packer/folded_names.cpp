#include "folded_names.h"

#include "names.h"

#include <fmt/format.h>

namespace packer {

folded_names::placed folded_names::add(const std::u16string &name)
{
    placed result;
    for (std::size_t end = name.find(u'\\'); end != std::u16string::npos; end = name.find(u'\\', end + 1)) {
        const std::u16string folder = name.substr(0, end);
        const auto [at, added] = by_folded_name_.emplace(fold_case(folder), entry{true, {}, folder});
        if (added) {
            // The folder's own component keeps this record's spelling, below
            // the spelling its parents already have.
            const std::size_t start = folder.rfind(u'\\');
            at->second.spelled =
                start == std::u16string::npos ? folder : result.spelled + u'\\' + folder.substr(start + 1);
        } else if (!at->second.folder) {
            result.conflict = fmt::format("the folder {} has the name of the file {} (letter case aside); Windows "
                                          "cannot hold both",
                                          shown_name(folder), shown_name(at->second.given));
            return result;
        }
        result.spelled = at->second.spelled;
    }
    const std::size_t start = name.rfind(u'\\');
    const std::u16string spelled =
        start == std::u16string::npos ? name : result.spelled + u'\\' + name.substr(start + 1);
    const auto [at, added] = by_folded_name_.emplace(fold_case(name), entry{false, spelled, name});
    if (!added && at->second.folder) {
        result.conflict = fmt::format("a file of the name of the folder {} (letter case aside); Windows cannot hold "
                                      "both",
                                      shown_name(at->second.given));
        return result;
    }
    if (!added)
        result.replaces = at->second.given;
    result.spelled = at->second.spelled;
    return result;
}

}  // namespace packer
