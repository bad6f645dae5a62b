// The configuration file as a user may write it: the TOML text is read, its
// filter rules compiled and applied to a window's app id and title, and one
// more rule, built straight from the input, is run with its "$" template.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "watchers/src/config/file_config.h"
#include "watchers/src/config/filters.h"
#include "watchers/src/report_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString();
    const std::string app_id = input.ConsumeRandomLengthString();
    const std::string title = input.ConsumeRandomLengthString();

    auto file = watchers::config::FileConfig::parse(text, "fuzz.toml");
    if (file) {
        watchers::config::Config config;
        config.filters = std::move(file->client.filters);
        const auto client = watchers::ReportClient::offline(std::move(config));
        const auto reported = client->get_filtered_data(app_id, title);
        // Without any rule that applies, the window goes out unchanged.
        bool any_applies = false;
        for (const auto& filter : client->config().filters) {
            any_applies = any_applies || filter.apply(app_id, title).kind != watchers::config::FilterResult::Kind::Skip;
        }
        if (!any_applies && (!reported || reported->first != app_id || reported->second != title)) std::abort();
    }

    const std::string pattern = input.ConsumeRandomLengthString();
    const std::string templ = input.ConsumeRandomLengthString();
    const std::string subject = input.ConsumeRemainingBytesAsString();
    auto regex = watchers::config::string_to_regex(pattern);
    if (regex) (void)watchers::config::replace(*regex, subject, templ);
    return 0;
}
