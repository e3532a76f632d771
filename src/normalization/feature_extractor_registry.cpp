// Name-to-extractor registry.

#include "normalization/feature_extractor_registry.h"

#include "logging/logging.h"

namespace velmor::normalization {

FeatureExtractorRegistry& FeatureExtractorRegistry::get_instance() {
    // A function-local static, so its construction runs once even if the first calls race.
    static FeatureExtractorRegistry instance;
    return instance;
}

void FeatureExtractorRegistry::register_extractor(const std::string& name,
                                                  std::unique_ptr<IFeatureExtractor> extractor) {
    // A null entry would be dereferenced on the graph builder's thread.
    if (!extractor) {
        Logger::log(LogLevel::WARN, "FeatureExtraction", "Ignored empty extractor for '" + name + "'");
        return;
    }
    extractors_[name] = std::move(extractor);
}

IFeatureExtractor* FeatureExtractorRegistry::get_extractor(const std::string& name) const {
    auto it = extractors_.find(name);
    // The pointer stays owned by the registry. It is valid until another extractor is registered
    // under the same name or the registry is destroyed.
    return it == extractors_.end() ? nullptr : it->second.get();
}

std::vector<IFeatureExtractor*> FeatureExtractorRegistry::get_for_category(SemanticCategory category) const {
    std::vector<IFeatureExtractor*> out;
    for (const auto& [name, extractor] : extractors_) {
        // The default handles() compares only the main category. IoFeatureExtractor overrides it,
        // so a Synchronization event also receives the I/O extractor.
        if (extractor->handles(category)) out.push_back(extractor.get());
    }
    return out;
}

}  // namespace velmor::normalization
