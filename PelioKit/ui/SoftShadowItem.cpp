/*
 * Draws a blurred rounded rectangle as a shadow, kept as a cached, tinted image. Each property
 * setter clears the cache through changed(). When paint finds the cache's size differs from the
 * item's device-pixel size, it rebuilds the image in three steps. It fills an alpha mask with the
 * shape inset by the blur, blurs it with three box passes, then tints it with the colour. Later
 * paints at the same size reuse the image.
 */
#include "SoftShadowItem.h"

#include <QPainter>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelio {

namespace {

// One horizontal then one vertical running-box pass over the alpha channel of a premultiplied image.
void boxBlurAlpha(QImage& image, int radius) {
    // A radius of 0 or less leaves the image untouched.
    if (radius <= 0)
        return;
    const int width = image.width();
    const int height = image.height();
    std::vector<int> line;
    // The accessor lets one routine serve rows, which are contiguous bytes, and columns, which
    // take one byte per scan line. Each line is copied first because the sums must read original
    // values while the accessor overwrites them.
    auto blurLine = [&](auto at, int length) {
        line.assign(static_cast<size_t>(length), 0);
        for (int i = 0; i < length; ++i)
            line[static_cast<size_t>(i)] = at(i);
        int sum = 0;
        const int window = 2 * radius + 1;
        // Positions outside the line count as the nearest edge pixel. Example with radius 1 and
        // line [0, 90, 0]: the sum starts at 0+0+90 = 90, so output 0 is 30.
        for (int i = -radius; i <= radius; ++i)
            sum += line[static_cast<size_t>(std::clamp(i, 0, length - 1))];
        for (int i = 0; i < length; ++i) {
            at(i) = static_cast<uchar>(sum / window);
            // The window adds the pixel entering on the right and drops the one leaving on the
            // left, both clamped to the ends, so each pixel costs the same whatever the radius.
            sum += line[static_cast<size_t>(std::min(i + radius + 1, length - 1))];
            sum -= line[static_cast<size_t>(std::max(i - radius, 0))];
        }
    };
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        // The mask is Format_Alpha8, one byte per pixel, so row[x] is pixel x's alpha.
        blurLine([row](int x) -> uchar& { return row[x]; }, width);
    }
    for (int x = 0; x < width; ++x) {
        blurLine([&image, x](int y) -> uchar& { return image.scanLine(y)[x]; }, height);
    }
}

} // namespace

SoftShadowItem::SoftShadowItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void SoftShadowItem::setColour(const QColor& colour) {
    if (m_colour == colour)
        return;
    m_colour = colour;
    changed();
}

void SoftShadowItem::setBlur(double blur) {
    if (m_blur == blur)
        return;
    m_blur = blur;
    changed();
}

void SoftShadowItem::setShapeRadius(double radius) {
    if (m_shapeRadius == radius)
        return;
    m_shapeRadius = radius;
    changed();
}

void SoftShadowItem::changed() {
    m_cache = QImage();
    Q_EMIT shadowChanged();
    update();
}

void SoftShadowItem::paint(QPainter* painter) {
    // Works in physical pixels so the blur matches the screen's resolution; with no window the
    // scale is 1.
    const double scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize pixels = (size() * scale).toSize();
    // An empty size draws nothing and leaves the cache as it was.
    if (pixels.isEmpty())
        return;
    // A resize, or a setter that emptied the cache, forces a rebuild.
    if (m_cache.size() != pixels) {
        // The shape as an alpha mask, blurred by three box passes (close to a gaussian of sigma blur / 2).
        QImage mask(pixels, QImage::Format_Alpha8);
        mask.fill(0);
        {
            QPainter shape(&mask);
            shape.setRenderHint(QPainter::Antialiasing);
            shape.setPen(Qt::NoPen);
            shape.setBrush(Qt::black);
            // Insetting by the blur leaves a margin on each side for the blur to spread into.
            // Example: blur 12 at scale 2 insets 24 pixels.
            const double inset = m_blur * scale;
            const QRectF frame = QRectF(QPointF(0, 0), QSizeF(pixels)).adjusted(inset, inset, -inset, -inset);
            shape.drawRoundedRect(frame, m_shapeRadius * scale, m_shapeRadius * scale);
        }
        // Each pass radius is about 0.87 times half the blur, and at least 1. Example: blur 12 at
        // scale 2 gives lround(10.44) = 10.
        const int pass = std::max(1, static_cast<int>(std::lround(m_blur * scale / 2.0 * 0.87)));
        for (int i = 0; i < 3; ++i)
            boxBlurAlpha(mask, pass);
        m_cache = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        m_cache.fill(Qt::transparent);
        QPainter tint(&m_cache);
        tint.drawImage(0, 0, mask);
        // SourceIn keeps the blurred mask's alpha and takes its colour from the fill, so the
        // colour's own alpha also scales the result.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(m_cache.rect(), m_colour);
        // Tagging the ratio makes drawImage place the image at the item's logical size.
        m_cache.setDevicePixelRatio(scale);
    }
    painter->drawImage(QPointF(0, 0), m_cache);
}

} // namespace pelio
