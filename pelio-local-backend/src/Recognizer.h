#pragma once

#include <QByteArrayView>
#include <QString>

#include <memory>

namespace lb {

// Streaming speech recognition of 16 kHz 16-bit mono PCM for one utterance at a time.
class Recognizer {
public:
    virtual ~Recognizer() = default;
    // Adds audio; returns the hypothesis so far (may be unchanged).
    virtual QString feed(QByteArrayView pcm) = 0;
    // Ends the utterance and returns its final text; the next feed starts a new utterance.
    virtual QString finish() = 0;
};

class RecognizerFactory {
public:
    virtual ~RecognizerFactory() = default;
    virtual std::unique_ptr<Recognizer> create() = 0;
};

// Offline recognition with pocketsphinx and its en-us model. With a JSGF grammar file the vocabulary is
// narrowed to that grammar; otherwise the general English language model is used. Loading the model is the
// expensive part, so a decoder whose session ended waits for the next one; beyond `idleDecodersKept` waiting
// ones they are freed, so memory follows the sessions that are open (how many may be open is the relay's cap).
class PocketSphinxFactory final : public RecognizerFactory {
public:
    static constexpr qsizetype idleDecodersKept = 1;

    PocketSphinxFactory(QString modelDir, QString grammarPath);
    ~PocketSphinxFactory() override;
    // Loads one decoder to check the model and grammar; false with a reason when that fails.
    bool check(QString* error);
    std::unique_ptr<Recognizer> create() override;
    // Decoders in memory: those of open sessions and those waiting for the next.
    qsizetype loadedDecoders() const;

    struct Pool;

private:
    std::shared_ptr<Pool> m_pool;
};

} // namespace lb
