/*
 * Builds a handler that copies one file to the reply in pieces, opening it anew for each request.
 */
#include "http/pages.h"

namespace vcjuke {

router::Handle ServePage(std::shared_ptr<const FileSource> source, std::string path,
                         std::string failureText, std::function<void(std::string_view)> log) {
    return
        [source = std::move(source), path = std::move(path), failureText = std::move(failureText),
         log = std::move(log)](router::ResponseWriter& w, router::Request&, const router::Params&) {
            std::error_code ec;
            std::unique_ptr<OpenFile> file = source->Open(path, ec);
            if (!file) {
                if (log) log(failureText + " open " + path + ": " + ec.message());
                return;
            }
            // On the stack, so that requests served at the same time on several threads do not
            // share it.
            char buf[65536];
            for (;;) {
                const std::size_t n = file->Read(std::span<char>(buf, sizeof buf), ec);
                // The copy ends when a read yields nothing or the reply takes no more.
                if (n == 0 || !w.Write(std::string_view(buf, n))) return;
            }
        };
}

}  // namespace vcjuke
