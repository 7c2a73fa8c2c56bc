/*
 * Forwards each show and hide to every held presenter in list order; the group holds plain
 * pointers and owns none of them.
 */
#include "BubblePresenterGroup.h"

namespace pelio {

BubblePresenterGroup::BubblePresenterGroup(QList<IBubblePresenter*> presenters)
    : m_presenters(std::move(presenters)) {}

void BubblePresenterGroup::show(QPoint activationPoint) {
    for (IBubblePresenter* presenter : m_presenters)
        presenter->show(activationPoint);
}

void BubblePresenterGroup::hide() {
    for (IBubblePresenter* presenter : m_presenters)
        presenter->hide();
}

} // namespace pelio
