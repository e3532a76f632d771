// The process-wide set of feature extractors, by name. Start-up fills it before
// the graph builder's thread starts; afterwards it is only read, so it has no lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "normalization/feature_extractor.h"

namespace velmor::normalization {

class FeatureExtractorRegistry {
public:
    // Created empty on first use; destroyed at exit with every extractor.
    static FeatureExtractorRegistry& get_instance();

    // A standalone registry, for code that must not share the process-wide one.
    FeatureExtractorRegistry() = default;
    FeatureExtractorRegistry(const FeatureExtractorRegistry&) = delete;
    FeatureExtractorRegistry& operator=(const FeatureExtractorRegistry&) = delete;

    // An extractor already stored under the name is destroyed and replaced.
    void register_extractor(const std::string& name, std::unique_ptr<IFeatureExtractor> extractor);
    // Null when absent.
    IFeatureExtractor* get_extractor(const std::string& name) const;
    // Every extractor whose handles() is true, in the map's order.
    std::vector<IFeatureExtractor*> get_for_category(SemanticCategory category) const;

private:
    std::unordered_map<std::string, std::unique_ptr<IFeatureExtractor>> extractors_;
};

}  // namespace velmor::normalization
