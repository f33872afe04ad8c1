#include "app/auth/LoginBannerModel.h"

namespace folivar {

LoginBannerModel::LoginBannerModel(std::shared_ptr<AppState> appState, OpenURI openURI)
    : appState_(std::move(appState)), openURI_(std::move(openURI)) {}

Task<void> LoginBannerModel::openLogin() const { return openLoginPage(appState_, "LoginBanner", openURI_); }

}  // namespace folivar
