// Interface of a feature extractor: it turns what one UnifiedEvent says into
// named numeric features for the engines. The graph builder asks the registry
// for the extractors of an event's category and copies their features in.
#pragma once

#include <string>
#include <unordered_map>

#include "normalization/unified_event.h"

namespace velmor::normalization {

using FeatureMap = std::unordered_map<std::string, float>;

class IFeatureExtractor {
public:
    virtual ~IFeatureExtractor() = default;

    // The extractor's main category.
    virtual SemanticCategory category() const = 0;
    virtual bool handles(SemanticCategory c) const { return c == category(); }
    // Not const: extractors keep per-process history. Missing or malformed
    // inputs only leave features out; nothing is reported.
    virtual FeatureMap extract(const UnifiedEvent& event) = 0;
};

}  // namespace velmor::normalization
