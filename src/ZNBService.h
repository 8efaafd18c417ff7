#pragma once
// The cloud service client. For now only what the application core reads:
// the signed-in account's name.
#include <QObject>
#include <QString>

class ZNBService : public QObject {
    Q_OBJECT
public:
    explicit ZNBService(QObject* parent = nullptr);
    // Group name of every account-scoped settings key; empty when signed out.
    QString account_name_;
};
