/*
 * Pools pocketsphinx decoders behind a Recognizer interface. The factory and every recognizer
 * share one Pool through shared_ptr, so the pool stays alive while a recognizer still holds a
 * decoder. create takes an idle decoder and restores its starting cepstral mean, or loads a new
 * one. A recognizer feeds 16-bit PCM into an open utterance, returns the current hypothesis and
 * ends the utterance in finish. Its destructor closes any open utterance and hands the decoder
 * back, where it is either kept idle or freed.
 */
#include "Recognizer.h"

#include <QFileInfo>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <malloc.h>

#include <cstring>
#include <map>
#include <vector>

using namespace Qt::StringLiterals;

namespace lb {

struct PocketSphinxFactory::Pool {
    QString modelDir;
    QString grammarPath;
    std::vector<ps_decoder_t*> idle;
    // Incremented only by a successful load and decremented only when giveBack frees a decoder.
    qsizetype loaded = 0; // decoders in use and idle
    // The cepstral mean each decoder started with. The decoder adapts it to the audio it hears; it is put
    // back before a decoder serves another session, so nothing of one speaker's audio shapes the next.
    std::map<ps_decoder_t*, std::vector<mfcc_t>> initialMean;

    // Null when the decoder has no feature structure; remember and reset then do nothing for that
    // decoder.
    static cmn_t* cmnOf(ps_decoder_t* decoder) {
        feat_t* feat = ps_get_feat(decoder);
        return feat ? feat->cmn_struct : nullptr;
    }

    void remember(ps_decoder_t* decoder) {
        if (cmn_t* cmn = cmnOf(decoder)) {
            std::vector<mfcc_t> mean(static_cast<size_t>(cmn->veclen));
            cmn_live_get(cmn, mean.data());
            initialMean[decoder] = std::move(mean);
        }
    }

    // A decoder with no remembered mean keeps whatever mean it has adapted to.
    void reset(ps_decoder_t* decoder) {
        cmn_t* cmn = cmnOf(decoder);
        const auto it = initialMean.find(decoder);
        if (cmn && it != initialMean.end())
            cmn_live_set(cmn, it->second.data());
    }

    // Only idle decoders are freed here; one held by a recognizer is returned through giveBack,
    // which still finds the pool alive through the recognizer's shared_ptr.
    ~Pool() {
        for (ps_decoder_t* decoder : idle)
            ps_free(decoder);
    }

    // A decoder its session no longer needs: kept for the next session while fewer than `idleDecodersKept`
    // wait, otherwise freed, and the heap's free pages handed back to the system (a decoder is about 90 MB
    // in many small allocations, which the allocator would otherwise keep).
    void giveBack(ps_decoder_t* decoder) {
        if (static_cast<qsizetype>(idle.size()) < idleDecodersKept) {
            idle.push_back(decoder);
            return;
        }
        // The saved mean is dropped with its decoder, so the map holds entries only for decoders
        // that still exist.
        initialMean.erase(decoder);
        ps_free(decoder);
        --loaded;
        malloc_trim(0);
    }

    ps_decoder_t* load(QString* error) {
        const QByteArray hmm = (modelDir + u"/en-us"_s).toLocal8Bit();
        const QByteArray dict = (modelDir + u"/cmudict-en-us.dict"_s).toLocal8Bit();
        const QByteArray lm = (modelDir + u"/en-us.lm.bin"_s).toLocal8Bit();
        const QByteArray jsgf = grammarPath.toLocal8Bit();
        // A grammar, when given, takes the place of the statistical language model; both
        // configurations expect 16 kHz audio.
        cmd_ln_t* config = grammarPath.isEmpty()
                               ? cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-dict",
                                             dict.constData(), "-lm", lm.constData(), "-samprate", "16000", nullptr)
                               : cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-dict",
                                             dict.constData(), "-jsgf", jsgf.constData(), "-samprate", "16000",
                                             nullptr);
        if (!config) {
            *error = u"invalid recogniser configuration"_s;
            return nullptr;
        }
        ps_decoder_t* decoder = ps_init(config);
        // Releases this function's reference to the configuration whether or not the decoder was
        // created.
        cmd_ln_free_r(config);
        if (decoder) {
            // The mean is captured right after loading, before any audio can adapt it.
            remember(decoder);
            ++loaded;
        }
        if (!decoder)
            *error = u"pocketsphinx could not load the model from %1%2"_s.arg(
                modelDir, grammarPath.isEmpty() ? QString() : u" with the grammar "_s + grammarPath);
        return decoder;
    }
};

namespace {

class PocketSphinxRecognizer final : public Recognizer {
public:
    PocketSphinxRecognizer(std::shared_ptr<PocketSphinxFactory::Pool> pool, ps_decoder_t* decoder)
        : m_pool(std::move(pool)), m_decoder(decoder) {}

    ~PocketSphinxRecognizer() override {
        if (m_inUtterance)
            ps_end_utt(m_decoder);
        m_pool->giveBack(m_decoder);
    }

    QString feed(QByteArrayView pcm) override {
        if (!m_inUtterance) {
            ps_start_utt(m_decoder);
            m_inUtterance = true;
        }
        // Two bytes per sample, so a trailing odd byte is dropped: 3201 bytes give 1600 samples.
        // Copying into a vector gives int16 alignment that the view's bytes need not have.
        const auto samples = static_cast<size_t>(pcm.size() / 2);
        if (samples > 0) {
            std::vector<int16> buffer(samples);
            std::memcpy(buffer.data(), pcm.data(), samples * 2);
            // Both FALSE flags keep the search running and mark the data as part of an ongoing
            // stream rather than a whole utterance.
            ps_process_raw(m_decoder, buffer.data(), samples, FALSE, FALSE);
        }
        return hypothesis();
    }

    QString finish() override {
        // finish with no open utterance, e.g. called twice or before any feed, returns an empty
        // string.
        if (!m_inUtterance)
            return {};
        ps_end_utt(m_decoder);
        m_inUtterance = false;
        return hypothesis();
    }

private:
    QString hypothesis() {
        int32 score = 0;
        const char* hyp = ps_get_hyp(m_decoder, &score);
        // simplified collapses runs of whitespace and trims the ends; no hypothesis yields an
        // empty string.
        return hyp ? QString::fromUtf8(hyp).simplified() : QString();
    }

    std::shared_ptr<PocketSphinxFactory::Pool> m_pool;
    ps_decoder_t* m_decoder;
    bool m_inUtterance = false;
};

} // namespace

// Nothing is loaded here; check or the first create loads the first decoder.
PocketSphinxFactory::PocketSphinxFactory(QString modelDir, QString grammarPath) : m_pool(std::make_shared<Pool>()) {
    m_pool->modelDir = std::move(modelDir);
    m_pool->grammarPath = std::move(grammarPath);
    // pocketsphinx writes its loading chatter to stderr; keep the console for the stand-in's own lines.
    err_set_logfp(nullptr);
}

PocketSphinxFactory::~PocketSphinxFactory() = default;

bool PocketSphinxFactory::check(QString* error) {
    if (!QFileInfo(m_pool->modelDir + u"/en-us"_s).isDir()) {
        *error = u"no pocketsphinx model in %1 (install pocketsphinx-en-us)"_s.arg(m_pool->modelDir);
        return false;
    }
    if (!m_pool->grammarPath.isEmpty() && !QFileInfo(m_pool->grammarPath).isFile()) {
        *error = u"grammar file %1 not found"_s.arg(m_pool->grammarPath);
        return false;
    }
    ps_decoder_t* decoder = m_pool->load(error);
    if (!decoder)
        return false;
    // The decoder loaded as a test goes to giveBack, which keeps it idle for the first session
    // while fewer than idleDecodersKept wait, or frees it.
    m_pool->giveBack(decoder);
    return true;
}

qsizetype PocketSphinxFactory::loadedDecoders() const { return m_pool->loaded; }

std::unique_ptr<Recognizer> PocketSphinxFactory::create() {
    ps_decoder_t* decoder = nullptr;
    // The most recently returned decoder is reused first, with its cepstral mean reset before
    // another session hears it.
    if (!m_pool->idle.empty()) {
        decoder = m_pool->idle.back();
        m_pool->idle.pop_back();
        m_pool->reset(decoder);
    } else {
        QString error;
        decoder = m_pool->load(&error);
        // The load error is discarded here; the caller sees only a null recognizer.
        if (!decoder)
            return nullptr;
    }
    return std::make_unique<PocketSphinxRecognizer>(m_pool, decoder);
}

} // namespace lb
