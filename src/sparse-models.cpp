// sparse-models.cpp: the families (working weights and responses, the
// log-likelihood), the penalised least-squares step on node aggregates, the
// Newton fit on the package's shared loop, and the effective degrees of
// freedom.

#include "sparse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

namespace sparse_engine {

// ===========================================================================
// Cox partial likelihood, Breslow ties, with case weights

// Observations sorted once by time into groups of tied times; the risk set
// of group g is every observation of group g or later.
CoxBreslow::CoxBreslow(const Vec& time, const Vec& status, const Vec& weights)
    : status_(status), v_(weights) {
  const Eigen::Index n = time.size();
  order_.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) order_[i] = static_cast<int>(i);
  std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) { return time[a] < time[b]; });
  for (Eigen::Index k = 0; k < n; ++k)
    if (k == 0 || time[order_[k]] != time[order_[k - 1]]) start_.push_back(static_cast<int>(k));
  start_.push_back(static_cast<int>(n));
  const size_t m = start_.size() - 1;
  events_.assign(m, 0.0);
  for (size_t g = 0; g < m; ++g)
    for (int k = start_[g]; k < start_[g + 1]; ++k)
      if (status[order_[k]] == 1.0) events_[g] += weights[order_[k]];
  G_.resize(m);
  S_.resize(m);
  rest_.resize(n);
}

// With e_i = v_i exp(eta_i - c) (c = max eta, which leaves every ratio
// unchanged and keeps the sums finite), S_g the sum of e over the risk set
// of group g and d_g the weighted events of group g:
//   grad_i = v_i delta_i - e_i sum_{h <= g(i)} d_h / S_h,
//   hess_i = e_i sum_{h <= g(i)} d_h (S_h - e_i) / S_h^2.
// The Hessian is assembled from sums of non-negative terms only:
//   sum_{h <= g} c_h (S_h - e_i) = sum_{h < g} G_h C_h + (S_{g+1} + O_i) C_g
// with c_h = d_h / S_h^2, C_g its cumulative sum, G_h the group sum of e and
// O_i the sum of e over the rest of i's group, so no difference of nearly
// equal numbers is ever taken and the result is never negative.
void CoxBreslow::compute(const Vec& eta, Vec& grad, Vec& hess) {
  const size_t m = G_.size();
  const Eigen::Index n = eta.size();
  shift_ = n ? eta.maxCoeff() : 0.0;
  e_.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) e_[i] = v_[i] * std::exp(eta[i] - shift_);
  for (size_t g = 0; g < m; ++g) {
    double s = 0.0;
    for (int k = start_[g]; k < start_[g + 1]; ++k) s += e_[order_[k]];
    G_[g] = s;
  }
  double tail = 0.0;
  for (size_t g = m; g-- > 0;) {
    tail += G_[g];
    S_[g] = tail;
  }
  double A = 0.0, C = 0.0, F = 0.0;
  for (size_t g = 0; g < m; ++g) {
    if (events_[g] > 0) {
      A += events_[g] / S_[g];
      C += events_[g] / (S_[g] * S_[g]);
    }
    const double S_next = g + 1 < m ? S_[g + 1] : 0.0;
    // O_i for every member of the group: the sum before it plus the sum
    // after it, both accumulated from scratch (never G - e_i).
    double after = 0.0;
    for (int k = start_[g + 1]; k-- > start_[g];) {
      rest_[k] = after;
      after += e_[order_[k]];
    }
    double before = 0.0;
    for (int k = start_[g]; k < start_[g + 1]; ++k) {
      const int i = order_[k];
      const double ei = e_[i];
      grad[i] = (status_[i] == 1.0 ? v_[i] : 0.0) - (ei == 0 ? 0.0 : ei * A);
      hess[i] = ei == 0 ? 0.0 : ei * (F + (S_next + before + rest_[k]) * C);
      before += ei;
    }
    F += G_[g] * C;
  }
}

// Weighted Breslow log partial likelihood: sum of v_i (eta_i - log S_g(i))
// over the events.
double CoxBreslow::loglik(const Vec& eta) const {
  const size_t m = start_.size() - 1;
  const Eigen::Index n = eta.size();
  const double c = n ? eta.maxCoeff() : 0.0;
  double tail = 0.0, out = 0.0;
  for (size_t g = m; g-- > 0;) {
    for (int k = start_[g]; k < start_[g + 1]; ++k)
      tail += v_[order_[k]] * std::exp(eta[order_[k]] - c);
    if (events_[g] > 0)
      for (int k = start_[g]; k < start_[g + 1]; ++k) {
        const int i = order_[k];
        if (status_[i] == 1.0 && v_[i] > 0) out += v_[i] * (eta[i] - c - std::log(tail));
      }
  }
  return out;
}

namespace {

// ===========================================================================
// The families

void check_columns(const Data& d, int k, const char* what) {
  if (d.y.cols() != k) {
    std::ostringstream msg;
    msg << "`y` must have " << k << (k == 1 ? " column" : " columns") << " (" << what
        << ") for the " << d.family << " family, not " << d.y.cols();
    fail(msg.str());
  }
}

// Least squares: w = v, z = y; one step is the fit.
class Gaussian : public Family {
 public:
  explicit Gaussian(const Data& d) : y_(d.y.col(0)), v_(d.weights) {
    if (!y_.allFinite()) fail("`y` must be finite");
  }
  void working(const Vec&, Vec& w, Vec& z) override {
    w = v_;
    z = y_;
  }
  double loglik(const Vec& eta) const override {
    double s = 0.0;
    for (Eigen::Index i = 0; i < eta.size(); ++i)
      if (v_[i] > 0) s += v_[i] * (y_[i] - eta[i]) * (y_[i] - eta[i]);
    return -0.5 * s;
  }
  bool closed_form() const override { return true; }

 private:
  const Vec y_;
  const Vec& v_;
};

// Logistic regression: y a proportion of v trials (v = 1 for 0/1 data).
// Probabilities, weights and working responses are computed as in the dense
// logistic core, and so are its progress value (the log-likelihood at
// probabilities clipped to [1e-8, 1 - 1e-8]) and its stop once a probability
// leaves that range, so that both fits take the same steps.
class Binomial : public Family {
 public:
  explicit Binomial(const Data& d) : y_(d.y.col(0)), v_(d.weights) {
    for (Eigen::Index i = 0; i < y_.size(); ++i)
      if (!(y_[i] >= 0 && y_[i] <= 1)) fail("`y` must be a proportion in [0, 1] for the binomial family");
  }
  void working(const Vec& eta, Vec& w, Vec& z) override {
    const Eigen::Index n = eta.size();
    mu_.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const double E = std::exp(eta[i]);
      const double p = std::isinf(E) ? 1.0 : E / (E + 1.0);
      mu_[i] = p;
      const double q = (1 - p) * p;
      w[i] = v_[i] * q;
      z[i] = eta[i] + (y_[i] - p) / q;
    }
  }
  // sum v (y eta - log(1 + exp(eta))), the log1p form on the side where
  // exp() cannot overflow.
  double loglik(const Vec& eta) const override {
    double s = 0.0;
    for (Eigen::Index i = 0; i < eta.size(); ++i) {
      if (v_[i] == 0) continue;
      const double e = eta[i];
      const double softplus = e > 0 ? e + std::log1p(std::exp(-e)) : std::log1p(std::exp(e));
      s += v_[i] * (y_[i] * e - softplus);
    }
    return s;
  }
  double progress_value(const Vec&) const override {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < mu_.size(); ++i) {
      if (v_[i] == 0) continue;
      double x = mu_[i];
      if (x < kLow) x = kLow;
      else if (x > kHigh) x = kHigh;
      sum += v_[i] * (y_[i] * std::log(x) + (1 - y_[i]) * std::log(1 - x));
    }
    return sum;
  }
  bool stop() const override {
    for (Eigen::Index i = 0; i < mu_.size(); ++i)
      if (v_[i] > 0 && (mu_[i] > kHigh || mu_[i] < kLow)) return true;
    return false;
  }

 private:
  static constexpr double kLow = 1e-8, kHigh = 0.99999999;
  const Vec y_;
  const Vec& v_;
  Vec mu_;
};

// Poisson regression with the log link: y counts (any non-negative value).
class Poisson : public Family {
 public:
  explicit Poisson(const Data& d) : y_(d.y.col(0)), v_(d.weights) {
    for (Eigen::Index i = 0; i < y_.size(); ++i)
      if (!(y_[i] >= 0) || !std::isfinite(y_[i]))
        fail("`y` must be finite and non-negative for the poisson family");
  }
  void working(const Vec& eta, Vec& w, Vec& z) override {
    for (Eigen::Index i = 0; i < eta.size(); ++i) {
      const double mu = std::exp(eta[i]);
      w[i] = v_[i] * mu;
      z[i] = mu > 0 ? eta[i] + (y_[i] - mu) / mu : eta[i];
    }
  }
  double loglik(const Vec& eta) const override {
    double s = 0.0;
    for (Eigen::Index i = 0; i < eta.size(); ++i)
      if (v_[i] > 0) s += v_[i] * (y_[i] * eta[i] - std::exp(eta[i]) - std::lgamma(y_[i] + 1));
    return s;
  }

 private:
  const Vec y_;
  const Vec& v_;
};

// Cox proportional hazards, Breslow ties: y = (time, status), right censored.
// Newton steps with the diagonal of the Hessian: w = hess, z = eta +
// grad / hess (z = eta where hess is 0: an observation in no risk set with
// an event, or of weight 0).
class Cox : public Family {
 public:
  explicit Cox(const Data& d)
      : time_(checked_time(d)), status_(checked_status(d)), terms_(time_, status_, d.weights) {}
  void working(const Vec& eta, Vec& w, Vec& z) override {
    grad_.resize(eta.size());
    terms_.compute(eta, grad_, w);
    for (Eigen::Index i = 0; i < eta.size(); ++i) z[i] = w[i] > 0 ? eta[i] + grad_[i] / w[i] : eta[i];
  }
  double loglik(const Vec& eta) const override { return terms_.loglik(eta); }
  const char* line_start() const override { return "Begin iteration "; }
  const char* line_middle() const override { return " with partial loglikelihood "; }

 private:
  static Vec checked_time(const Data& d) {
    check_columns(d, 2, "time, status");
    const Vec t = d.y.col(0);
    if (!t.allFinite()) fail("the times in `y` must be finite");
    return t;
  }
  static Vec checked_status(const Data& d) {
    const Vec s = d.y.col(1);
    for (Eigen::Index i = 0; i < s.size(); ++i)
      if (s[i] != 0 && s[i] != 1) fail("the status column of `y` must be 0 or 1");
    return s;
  }
  const Vec time_, status_;
  CoxBreslow terms_;
  Vec grad_;
};

}  // namespace

std::unique_ptr<Family> make_family(const Data& d) {
  const std::string& f = d.family;
  if (f == "gaussian" || f == "binomial" || f == "poisson") check_columns(d, 1, "the response");
  if (f == "gaussian") return std::unique_ptr<Family>(new Gaussian(d));
  if (f == "binomial") return std::unique_ptr<Family>(new Binomial(d));
  if (f == "poisson") return std::unique_ptr<Family>(new Poisson(d));
  if (f == "cox") return std::unique_ptr<Family>(new Cox(d));
  fail("`family` must be \"gaussian\", \"binomial\", \"poisson\" or \"cox\", not \"" + f + "\"");
}

// ===========================================================================
// The least-squares step on node aggregates:
//   A u0 = Z'W(z - offset), A U = Z'WX (A = diag(Z'WZ) + lambda L + diag(ridge)),
//   (X'WX - (Z'WX)' U) beta = X'W(z - offset) - (Z'WX)' u0, alpha = u0 - U beta,
// Z the observation-to-node incidence. A weight of exactly zero drops its
// observation, whatever its working response.

LeastSquaresStep::LeastSquaresStep(PenalisedSystem& sys, const Data& data)
    : sys_(sys), data_(data) {}

void LeastSquaresStep::reset() {
  u0_.resize(0);
  U_.resize(0, 0);
}

namespace {
[[noreturn]] void collinear() {
  throw FitFailure(
      "the covariates cannot be separated from the node intercepts: the system for their "
      "coefficients is singular (a covariate constant on a connected part of the network, "
      "collinear covariates, or no weight left)");
}
}  // namespace

void LeastSquaresStep::operator()(double lambda, const Vec& w, const Vec& z, Vec& alpha,
                                  Vec& beta) {
  const int n = data_.nobs, m = data_.m, p = data_.p;
  Vec d = data_.ridge, b0 = Vec::Zero(m), wr(n);
  for (int i = 0; i < n; ++i) {
    if (!(w[i] >= 0) || !std::isfinite(w[i]) || (w[i] > 0 && !std::isfinite(z[i])))
      throw FitFailure("the working weights or responses are not finite");
    wr[i] = w[i] == 0 ? 0.0 : w[i] * (z[i] - data_.offset[i]);
    d[data_.node[i]] += w[i];
    b0[data_.node[i]] += wr[i];
  }
  sys_.set(lambda, d);
  if (u0_.size() != m) u0_ = alpha;  // first guess of the iterative solver
  sys_.solve(b0, u0_);
  if (p == 0) {
    alpha = u0_;
    return;
  }
  const MapMat X = data_.X();
  const Mat WX = w.asDiagonal() * X;
  Mat C = Mat::Zero(m, p);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) C(data_.node[i], j) += WX(i, j);
  if (U_.rows() != m || U_.cols() != p) U_.setZero(m, p);
  for (int j = 0; j < p; ++j) {
    Vec u = U_.col(j);
    sys_.solve(C.col(j), u);
    U_.col(j) = u;
  }
  Mat H = X.transpose() * WX - C.transpose() * U_;
  H = 0.5 * (H + H.transpose()).eval();
  const Vec r = X.transpose() * wr - C.transpose() * u0_;
  // Scale-free rank test on the correlation form of H.
  Vec s(p);
  for (int j = 0; j < p; ++j) {
    if (!(H(j, j) > 0) || !std::isfinite(H(j, j))) collinear();
    s[j] = 1.0 / std::sqrt(H(j, j));
  }
  const Mat Hs = s.asDiagonal() * H * s.asDiagonal();
  Eigen::SelfAdjointEigenSolver<Mat> eig(Hs, Eigen::EigenvaluesOnly);
  const Vec ev = eig.eigenvalues();
  if (!(ev.minCoeff() > 1e-12 * ev.maxCoeff())) collinear();
  beta = H.ldlt().solve(r);
  alpha = u0_ - U_ * beta;
}

void linear_predictor(const Data& data, const Coefs& th, Vec& eta) {
  eta.resize(data.nobs);
  for (int i = 0; i < data.nobs; ++i) eta[i] = th.alpha[data.node[i]] + data.offset[i];
  if (data.p > 0) eta.noalias() += data.X() * th.beta;
}

// ===========================================================================
// The Newton fit: the package's one Newton loop on sparse-engine
// coefficients. A step whose log-likelihood is not finite (a linear predictor
// that overflows the mean) is halved towards the current coefficients until
// it is.

FitResult newton_fit(Family& family, LeastSquaresStep& step, const Data& data, double lambda,
                     const Controls& c, Coefs& th, Vec& w) {
  Vec eta(data.nobs), z(data.nobs), trial;
  w.resize(data.nobs);
  FitResult out;
  if (family.closed_form()) {
    Rcpp::checkUserInterrupt();
    linear_predictor(data, th, eta);
    family.working(eta, w, z);
    step(lambda, w, z, th.alpha, th.beta);
    out.iterations = 1;
    return out;
  }
  out.iterations = newton_loop(
      th, c.tol, c.max_iter, c.verbose, family.line_start(), family.line_middle(),
      [&](const Coefs& now) {
        linear_predictor(data, now, eta);
        family.working(eta, w, z);
      },
      [&](const Coefs& now) {
        Coefs next = now;  // the previous iterate warm-starts an iterative solve
        step(lambda, w, z, next.alpha, next.beta);
        for (int halvings = 0;; ++halvings) {
          if (next.alpha.allFinite() && next.beta.allFinite()) {
            linear_predictor(data, next, trial);
            if (std::isfinite(family.loglik(trial))) break;
          }
          if (halvings == 60) throw FitFailure("the log-likelihood is not finite at the Newton step");
          next.alpha = 0.5 * (next.alpha + now.alpha);
          next.beta = 0.5 * (next.beta + now.beta);
        }
        return next;
      },
      [](const Coefs& now, const Coefs& before) {
        return std::make_pair(
            std::sqrt((now.alpha - before.alpha).squaredNorm() +
                      (now.beta - before.beta).squaredNorm()),
            std::sqrt(before.alpha.squaredNorm() + before.beta.squaredNorm()));
      },
      [&]() { return family.progress_value(eta); }, [&]() { return family.stop(); });
  if (out.iterations == c.max_iter) out.status = 1;
  else if (family.stop()) out.status = 3;
  return out;
}

// ===========================================================================
// Effective degrees of freedom of a fit: the trace of its hat matrix. With
// the node weights D (diagonal of Z'WZ), C = Z'WX, A = D + lambda L +
// diag(ridge), U = A^-1 C and G = X'WX - C'U (the covariates' system after
// the intercepts are eliminated), the block inverse of the joint system gives
//   df = tr(A^-1 D) + tr(G^-1 (X'WX - 2 C'U + U' D U)).
// The first trace is exact (one solve per weighted node) when there are at
// most `df_exact_max` weighted nodes, and otherwise Hutchinson's estimate:
// the mean of b' A^-1 b over `df_probes` probes b = D^1/2 s with independent
// random signs s, drawn from a generator seeded with `df_seed`, so that the
// estimate is reproducible. The probes' solves stop at a relative residual
// of 1e-6 with the conjugate gradient, far below the estimate's own error
// (its relative standard error is about sqrt(2 / (df probes)), a percent or
// so), for a fraction of the iterations. The second trace is exact (p
// solves).

double effective_df(PenalisedSystem& sys, const Data& data, double lambda, const Vec& w,
                    const Controls& c) {
  const int n = data.nobs, m = data.m, p = data.p;
  Vec D = Vec::Zero(m);
  for (int i = 0; i < n; ++i) D[data.node[i]] += w[i];
  sys.set(lambda, D + data.ridge);
  std::vector<int> weighted;
  for (int j = 0; j < m; ++j)
    if (D[j] > 0) weighted.push_back(j);
  const Vec root = D.cwiseSqrt();
  double trace = 0.0;
  Vec b = Vec::Zero(m), x = Vec::Zero(m);
  if (static_cast<int>(weighted.size()) <= c.df_exact_max) {
    for (const int j : weighted) {
      Rcpp::checkUserInterrupt();
      b.setZero();
      b[j] = root[j];
      x.setZero();
      sys.solve(b, x);
      trace += root[j] * x[j];
    }
  } else {
    // the generator's output is fixed by the standard, so are the signs
    std::mt19937 gen(c.df_seed);
    sys.set_cg_tolerance(std::max(1e-6, c.cg_tol));
    for (int r = 0; r < c.df_probes; ++r) {
      Rcpp::checkUserInterrupt();
      b.setZero();
      for (const int j : weighted) b[j] = (gen() >> 31) ? root[j] : -root[j];
      x.setZero();
      sys.solve(b, x);
      trace += b.dot(x);
    }
    trace /= c.df_probes;
    sys.set_cg_tolerance(c.cg_tol);
  }
  if (p == 0) return trace;
  const MapMat X = data.X();
  const Mat WX = w.asDiagonal() * X;
  Mat C = Mat::Zero(m, p);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) C(data.node[i], j) += WX(i, j);
  Mat U(m, p);
  for (int j = 0; j < p; ++j) {
    Vec u = Vec::Zero(m);
    sys.solve(C.col(j), u);
    U.col(j) = u;
  }
  const Mat XWX = X.transpose() * WX;
  const Mat CU = C.transpose() * U;
  Mat G = XWX - CU;
  G = 0.5 * (G + G.transpose()).eval();
  Mat T = XWX - CU - CU.transpose() + U.transpose() * (D.asDiagonal() * U);
  return trace + G.ldlt().solve(T).trace();
}

}  // namespace sparse_engine
