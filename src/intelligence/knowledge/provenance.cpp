// Text names of origins and knowledge types, the natural key, and the JSON
// form of an explained result.
#include "intelligence/knowledge/engine_output.h"
#include "intelligence/knowledge/json_number.h"
#include "intelligence/knowledge/knowledge_item.h"
#include "intelligence/knowledge/provenance.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

const char* provenance_source_to_string(ProvenanceSource source) {
    switch (source) {
        case ProvenanceSource::COLLECTOR: return "collector";
        case ProvenanceSource::OBSERVATION: return "observation";
        case ProvenanceSource::INFERENCE_ENGINE: return "inference_engine";
        case ProvenanceSource::ATTENTION_ENGINE: return "attention_engine";
        case ProvenanceSource::MEMORY_ENGINE: return "memory_engine";
        case ProvenanceSource::REASONING_ENGINE: return "reasoning_engine";
        case ProvenanceSource::INVESTIGATION_ENGINE: return "investigation_engine";
        case ProvenanceSource::LEARNING_ENGINE: return "learning_engine";
        case ProvenanceSource::PREDICTION_ENGINE: return "prediction_engine";
        case ProvenanceSource::BELIEF_ENGINE: return "belief_engine";
        case ProvenanceSource::WORLD_MODEL: return "world_model";
        case ProvenanceSource::USER_FEEDBACK: return "user_feedback";
        case ProvenanceSource::CONNECTOR: return "connector";
        case ProvenanceSource::AI_AGENT: return "ai_agent";
        default: return "unknown";
    }
}

const char* knowledge_type_to_string(KnowledgeItem::Type type) {
    switch (type) {
        case KnowledgeItem::Type::FACT: return "FACT";
        case KnowledgeItem::Type::BELIEF: return "BELIEF";
        case KnowledgeItem::Type::PATTERN: return "PATTERN";
        case KnowledgeItem::Type::OBSERVATION: return "OBSERVATION";
        case KnowledgeItem::Type::INFERENCE: return "INFERENCE";
        case KnowledgeItem::Type::USER_CLAIM: return "USER_CLAIM";
        default: return "UNKNOWN";
    }
}

std::string KnowledgeItem::get_natural_key() const {
    std::string key;
    key.reserve(subject.size() + predicate.size() + object.size() + 2);
    key += subject;
    key += '|';
    key += predicate;
    key += '|';
    key += object;
    return key;
}

std::string EngineOutput::to_json() const {
    using json_number::append_double;
    using json_number::append_u64;
    std::string out;
    auto append_string = [&out](const std::string& text) {
        out += '"';
        out += util::json_escape(text);
        out += '"';
    };
    out += "{\"result_type\":";
    append_string(result_type);
    out += ",\"result\":";
    append_string(result);
    out += ",\"confidence\":";
    append_double(out, confidence);
    out += ",\"uncertainty_bounds\":[";
    append_double(out, uncertainty_bounds.first);
    out += ',';
    append_double(out, uncertainty_bounds.second);
    out += "],\"evidence\":[";
    for (std::size_t i = 0; i < evidence.size(); ++i) {
        const EvidenceEntry& e = evidence[i];
        if (i) out += ',';
        out += "{\"id\":";
        append_u64(out, e.id);
        out += ",\"description\":";
        append_string(e.description);
        out += ",\"relevance\":";
        append_double(out, e.relevance);
        out += ",\"confidence\":";
        append_double(out, e.confidence);
        out += '}';
    }
    out += "],\"alternatives\":[";
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        if (i) out += ',';
        out += "{\"description\":";
        append_string(alternatives[i].first);
        out += ",\"confidence\":";
        append_double(out, alternatives[i].second);
        out += '}';
    }
    out += "],\"provenance\":{\"id\":";
    append_u64(out, provenance.id);
    out += ",\"source\":\"";
    out += provenance_source_to_string(provenance.source);
    out += "\",\"source_id\":";
    append_string(provenance.source_id);
    out += ",\"timestamp_ns\":";
    append_u64(out, provenance.timestamp_ns);
    out += "},\"reasoning_steps\":";
    append_string(reasoning_steps);
    out += '}';
    return out;
}

}  // namespace velmor::intelligence
