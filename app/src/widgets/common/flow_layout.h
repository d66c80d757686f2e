#pragma once

#include <QLayout>
#include <QList>

// Lays its items out left to right and wraps onto further lines when the width runs out, so that long
// languages never cut a control. Items keep their size hints; a line is as high as its tallest item and
// its items are centred in it.
class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 8, int verticalSpacing = 4);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

    int horizontalSpacing() const { return _horizontal; }
    int verticalSpacing() const { return _vertical; }

  private:
    // Places the items in the rectangle (only measures when apply is false) and returns the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    int _horizontal;
    int _vertical;
};
