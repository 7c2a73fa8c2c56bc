/*
 * Registers the bubble's painted items and its view model with QML under one module, and names the
 * resource the view is loaded from.
 */
#include "BubbleQmlTypes.h"

#include "BubbleViewModel.h"
#include "CapsuleProgressWashItem.h"
#include "GradientBorderItem.h"
#include "SoftShadowItem.h"
#include "VoiceWaveformItem.h"

#include <QQmlEngine>

#include <mutex>

using namespace Qt::StringLiterals;

namespace pelio {

void registerBubbleQmlTypes() {
    static std::once_flag once;
    // call_once makes repeated calls, even from several threads, register only once. The view
    // model is known to QML as a type but cannot be constructed there; trying to construct it
    // fails with the given message.
    std::call_once(once, [] {
        constexpr const char* module = "Pelio.Bubble";
        qmlRegisterType<VoiceWaveformItem>(module, 1, 0, "VoiceWaveform");
        qmlRegisterType<CapsuleProgressWashItem>(module, 1, 0, "CapsuleProgressWash");
        qmlRegisterType<SoftShadowItem>(module, 1, 0, "SoftShadow");
        qmlRegisterType<GradientBorderItem>(module, 1, 0, "GradientBorder");
        qmlRegisterUncreatableType<BubbleViewModel>(module, 1, 0, "BubbleViewModel",
                                                    u"The bubble's state comes from the application"_s);
    });
}

QUrl bubbleViewUrl() {
    return QUrl(u"qrc:/pelio/ui/Bubble.qml"_s);
}

} // namespace pelio
