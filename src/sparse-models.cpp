// sparse-models.cpp: the families (working weights and responses, the
// log-likelihood), the penalised least-squares step on node aggregates, the
// Newton fit on the package's shared loop, and the effective degrees of
// freedom.

#include "sparse.h"
#include "sparse-parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

namespace sparse_engine {

const Vec& Family::gradient() const {
  throw std::logic_error("this family has no exact Hessian");
}
void Family::hessian_times(const Vec&, Vec&) const {
  throw std::logic_error("this family has no exact Hessian");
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

// A sum and a loop over observations on the fit's threads (see
// sparse-parallel.h).
template <class F>
double sum_obs(Eigen::Index n, F&& part) {
  return parallel::sum_range(n, parallel::threads(), part);
}
template <class F>
void each_obs(Eigen::Index n, F&& body) {
  parallel::for_range(n, parallel::threads(), body);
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
    const double rss = sum_obs(eta.size(), [&](Eigen::Index lo, Eigen::Index hi) {
      double s = 0.0;
      for (Eigen::Index i = lo; i < hi; ++i)
        if (v_[i] > 0) s += v_[i] * (y_[i] - eta[i]) * (y_[i] - eta[i]);
      return s;
    });
    return -0.5 * rss;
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
    each_obs(n, [&](Eigen::Index lo, Eigen::Index hi) {
      for (Eigen::Index i = lo; i < hi; ++i) {
        const double E = std::exp(eta[i]);
        const double p = std::isinf(E) ? 1.0 : E / (E + 1.0);
        mu_[i] = p;
        const double q = (1 - p) * p;
        w[i] = v_[i] * q;
        z[i] = eta[i] + (y_[i] - p) / q;
      }
    });
  }
  // sum v (y eta - log(1 + exp(eta))), the log1p form on the side where
  // exp() cannot overflow.
  double loglik(const Vec& eta) const override {
    return sum_obs(eta.size(), [&](Eigen::Index lo, Eigen::Index hi) {
      double s = 0.0;
      for (Eigen::Index i = lo; i < hi; ++i) {
        if (v_[i] == 0) continue;
        const double e = eta[i];
        const double softplus = e > 0 ? e + std::log1p(std::exp(-e)) : std::log1p(std::exp(e));
        s += v_[i] * (y_[i] * e - softplus);
      }
      return s;
    });
  }
  double progress_value(const Vec&) const override {
    return sum_obs(mu_.size(), [&](Eigen::Index lo, Eigen::Index hi) {
      double sum = 0.0;
      for (Eigen::Index i = lo; i < hi; ++i) {
        if (v_[i] == 0) continue;
        double x = mu_[i];
        if (x < kLow) x = kLow;
        else if (x > kHigh) x = kHigh;
        sum += v_[i] * (y_[i] * std::log(x) + (1 - y_[i]) * std::log(1 - x));
      }
      return sum;
    });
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
  explicit Poisson(const Data& d) : y_(d.y.col(0)), v_(d.weights), lgy_(y_.size()) {
    for (Eigen::Index i = 0; i < y_.size(); ++i) {
      if (!(y_[i] >= 0) || !std::isfinite(y_[i]))
        fail("`y` must be finite and non-negative for the poisson family");
      lgy_[i] = std::lgamma(y_[i] + 1);
    }
  }
  void working(const Vec& eta, Vec& w, Vec& z) override {
    each_obs(eta.size(), [&](Eigen::Index lo, Eigen::Index hi) {
      for (Eigen::Index i = lo; i < hi; ++i) {
        const double mu = std::exp(eta[i]);
        w[i] = v_[i] * mu;
        z[i] = mu > 0 ? eta[i] + (y_[i] - mu) / mu : eta[i];
      }
    });
  }
  double loglik(const Vec& eta) const override {
    return sum_obs(eta.size(), [&](Eigen::Index lo, Eigen::Index hi) {
      double s = 0.0;
      for (Eigen::Index i = lo; i < hi; ++i)
        if (v_[i] > 0) s += v_[i] * (y_[i] * eta[i] - std::exp(eta[i]) - lgy_[i]);
      return s;
    });
  }

 private:
  const Vec y_;
  const Vec& v_;
  Vec lgy_;  // log(y!), once: lgamma() is costly and not safe to call on several threads
};

// Cox proportional hazards (sparse-cox.cpp), with the exact Hessian: w is
// its diagonal, z = eta + grad / w where w > 0 (eta elsewhere).
class Cox : public Family {
 public:
  Cox(const Data& d, const Controls& c)
      : partial_(d.y, d.weights, c.ties) {}
  void working(const Vec& eta, Vec& w, Vec& z) override {
    partial_.evaluate(eta, grad_, w);
    each_obs(eta.size(), [&](Eigen::Index lo, Eigen::Index hi) {
      for (Eigen::Index i = lo; i < hi; ++i) z[i] = w[i] > 0 ? eta[i] + grad_[i] / w[i] : eta[i];
    });
  }
  double loglik(const Vec& eta) const override { return partial_.loglik(eta); }
  bool exact_hessian() const override { return true; }
  std::vector<int> preferred_order() const override { return partial_.sweep_order(); }
  const Vec& gradient() const override { return grad_; }
  void hessian_times(const Vec& x, Vec& out) const override { partial_.hessian_times(x, out); }
  const char* line_start() const override { return "Begin iteration "; }
  const char* line_middle() const override { return " with partial loglikelihood "; }

 private:
  CoxPartial partial_;
  Vec grad_;
};

}  // namespace

std::unique_ptr<Family> make_family(const Data& d, const Controls& c) {
  const std::string& f = d.family;
  if (f == "gaussian" || f == "binomial" || f == "poisson") check_columns(d, 1, "the response");
  if (f == "gaussian") return std::unique_ptr<Family>(new Gaussian(d));
  if (f == "binomial") return std::unique_ptr<Family>(new Binomial(d));
  if (f == "poisson") return std::unique_ptr<Family>(new Poisson(d));
  if (f == "cox") return std::unique_ptr<Family>(new Cox(d, c));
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
  side_b_.resize(0, 0);
  side_x_.resize(0, 0);
  side_solved_ = false;
  prepared_ = false;
}

void LeastSquaresStep::solve_alongside(Mat B, Mat X0) {
  side_b_ = std::move(B);
  side_x_ = std::move(X0);
  side_solved_ = false;
}

bool LeastSquaresStep::solved_alongside(const Mat& B, Mat& X) const {
  if (!prepared_ || !side_solved_ || B.rows() != side_b_.rows() || B.cols() != side_b_.cols() ||
      B != side_b_)
    return false;
  X = side_x_;
  return true;
}

bool LeastSquaresStep::close_to(double lambda, const Vec& w, double ratio) const {
  if (!prepared_ || w.size() != data_.nobs) return false;
  double hi = 1.0, lo = 1.0;
  if (lambda_ > 0 || lambda > 0) {
    if (!(lambda_ > 0 && lambda > 0)) return false;
    hi = std::max(hi, lambda / lambda_);
    lo = std::min(lo, lambda / lambda_);
  }
  Vec d(data_.m);
  parallel::node_sums(data_, w.data(), data_.ridge.data(), d.data(), parallel::threads());
  for (int j = 0; j < data_.m; ++j) {
    const double d0 = d_[j];
    if (d0 == d[j]) continue;
    if (!(d0 > 0 && d[j] > 0)) return false;
    hi = std::max(hi, d[j] / d0);
    lo = std::min(lo, d[j] / d0);
  }
  return hi / lo <= ratio;
}

namespace {
[[noreturn]] void collinear() {
  throw FitFailure(
      "the covariates cannot be separated from the node intercepts: the system for their "
      "coefficients is singular (a covariate constant on a connected part of the network, "
      "collinear covariates, or no weight left)");
}
}  // namespace

void LeastSquaresStep::prepare(double lambda, const Vec& w, const Vec* ra, Vec* u0) {
  const int n = data_.nobs, m = data_.m, p = data_.p;
  prepared_ = false;
  rank_one.c = 0;
  // the right-hand sides asked for alongside, taken by this system
  Mat side_b, side_x;
  side_b.swap(side_b_);
  side_x.swap(side_x_);
  side_solved_ = false;
  const int k = parallel::threads();
  const auto bad = [&](std::ptrdiff_t i) { return !(w[i] >= 0) || !std::isfinite(w[i]); };
  if (parallel::any_of(n, k, bad))
    throw FitFailure("the working weights are not finite");
  Vec d(m);
  parallel::node_sums(data_, w.data(), data_.ridge.data(), d.data(), k);
  sys_.set(lambda, d, 1 + p + extra_solves, extra_forms);
  // a system that gives quadratic forms without solutions (the degrees of
  // freedom's probes need no more) takes no side columns
  const int ns = side_b.rows() == m && !sys_.gives_forms() ? static_cast<int>(side_b.cols()) : 0;
  if (ns > 0 && (side_x.rows() != m || side_x.cols() != ns)) side_x.setZero(m, ns);
  lambda_ = lambda;
  // the covariates' columns C = Z'WX (none without covariates)
  const MapMat X = data_.X();
  const Mat WX = w.asDiagonal() * X;
  C_.resize(m, p);
  for (int j = 0; j < p; ++j)
    parallel::node_sums(data_, WX.col(j).data(), nullptr, C_.col(j).data(), k);
  // the previous U starts an iterative solve
  if (U_.rows() != m || U_.cols() != p) U_.setZero(m, p);
  // one block: C, then ra, then the columns asked for alongside
  const int r = ra && u0 ? 1 : 0;
  if (p + r + ns == 1 && r == 1) {
    if (u0->size() != m) u0->setZero(m);
    sys_.solve(*ra, *u0);
  } else if (r + ns == 0) {
    if (p > 0) sys_.solve_block(C_, U_);
  } else {
    Mat B(m, p + r + ns), Xs(m, p + r + ns);
    B.leftCols(p) = C_;
    Xs.leftCols(p) = U_;
    if (r) {
      B.col(p) = *ra;
      Xs.col(p) = u0->size() == m ? *u0 : Vec::Zero(m);
    }
    // the side columns live in the block while it is solved
    B.rightCols(ns) = side_b;
    Xs.rightCols(ns) = side_x;
    side_b.resize(0, 0);
    side_x.resize(0, 0);
    sys_.solve_block(B, Xs);
    U_ = Xs.leftCols(p);
    if (r) *u0 = Xs.col(p);
    if (ns > 0) {
      side_b = B.rightCols(ns);
      side_x = Xs.rightCols(ns);
    }
  }
  const auto keep_side = [&]() {
    if (ns == 0) return;
    side_b_.swap(side_b);
    side_x_.swap(side_x);
    side_solved_ = true;
  };
  if (p == 0) {
    d_.swap(d);
    keep_side();
    prepared_ = true;
    return;
  }
  Mat H = X.transpose() * WX - C_.transpose() * U_;
  H = 0.5 * (H + H.transpose()).eval();
  // Scale-free rank test on the correlation form of H.
  Vec s(p);
  for (int j = 0; j < p; ++j) {
    if (!(H(j, j) > 0) || !std::isfinite(H(j, j))) collinear();
    s[j] = 1.0 / std::sqrt(H(j, j));
  }
  const Mat Hs = s.asDiagonal() * H * s.asDiagonal();
  // the p x p algebra by LAPACK, through Armadillo
  const arma::mat hs(Hs.data(), p, p), h(H.data(), p, p);
  arma::vec ev;
  if (!arma::eig_sym(ev, hs) || !(ev.min() > 1e-12 * ev.max())) collinear();
  if (!arma::chol(G_, h)) collinear();
  d_.swap(d);
  keep_side();
  prepared_ = true;
}

void LeastSquaresStep::solve(const Vec& ra, const Vec& rb, Vec& u0, Vec& ua, Vec& ub) {
  if (u0.size() != ra.size()) u0.setZero(ra.size());
  sys_.solve(ra, u0);
  finish(rb, u0, ua, ub);
}

void LeastSquaresStep::finish(const Vec& rb, const Vec& u0, Vec& ua, Vec& ub) {
  if (data_.p == 0) {
    ua = u0;
    ub.resize(0);
    return;
  }
  const Vec r = rb - C_.transpose() * u0;
  const arma::vec rr(r.data(), r.size());
  // G = R'R with R upper triangular
  const arma::vec x = arma::solve(arma::trimatu(G_), arma::solve(arma::trimatl(G_.t()), rr));
  ub = Eigen::Map<const Vec>(x.memptr(), x.n_elem);
  ua = u0 - U_ * ub;
}

void LeastSquaresStep::operator()(double lambda, const Vec& w, const Vec& z, Vec& alpha,
                                  Vec& beta) {
  const int n = data_.nobs, m = data_.m;
  const int k = parallel::threads();
  if (parallel::any_of(n, k, [&](std::ptrdiff_t i) { return w[i] > 0 && !std::isfinite(z[i]); }))
    throw FitFailure("the working weights or responses are not finite");
  Vec ra(m), wr(n), rb;
  parallel::for_range(n, k, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t i = lo; i < hi; ++i)
      wr[i] = w[i] == 0 ? 0.0 : w[i] * (z[i] - data_.offset[i]);
  });
  parallel::node_sums(data_, wr.data(), nullptr, ra.data(), k);
  if (u0_.size() != m) u0_ = alpha;  // first guess of the iterative solver
  parallel::cross_times(data_, wr, rb, k);
  // u0 solved with the covariates' columns, in one block
  prepare(lambda, w, &ra, &u0_);
  finish(rb, u0_, alpha, beta);
}

void linear_predictor(const Data& data, const Coefs& th, Vec& eta) {
  parallel::design_times(data, th.alpha, th.beta, true, eta, parallel::threads());
}

// ===========================================================================
// The Newton fits: the package's one Newton loop on sparse-engine
// coefficients, with one of two steps.
//
// Reweighted least squares (families whose working weights are their exact
// Hessian): one least-squares step; a step whose log-likelihood is not finite
// (a linear predictor that overflows the mean) is halved towards the current
// coefficients until it is.
//
// Truncated Newton (families with an exact Hessian-vector product, Cox): the
// Newton system of the penalised log-likelihood,
//   ([Z X]' H [Z X] + blockdiag(lambda L + diag(ridge), 0)) delta = score,
// is solved by a conjugate gradient preconditioned with the least-squares
// system at the Hessian's diagonal (less a rank-one term for a likelihood
// that a common shift leaves unchanged; set up again only when the diagonal
// or lambda have moved far), to a relative accuracy that tightens as the
// score vanishes; a backtracking line search then takes the longest of
// 1, 1/2, 1/4, ... of delta that raises the penalised log-likelihood by at
// least 1e-4 of its first-order prediction, so that it never falls. Steps
// that keep moving the linear predictor (its spread: a common shift changes
// no partial likelihood) by more than 0.5 while the penalised log-likelihood
// gains less than 1e-9 of its size, three times in a row, mean that the
// likelihood is monotone (an estimate running to infinity, such as the
// intercept of a node whose only observation is censored and which neither
// the penalty nor a ridge holds): the fit stops with status 3. Three steps in
// a row whose predicted and actual gains are both within the rounding of the
// objective end a converged fit (the relative change of the coefficients may
// never fall below a tight tolerance there, as rounding keeps moving them),
// unless tol <= 0 asks for every step up to the cap.

namespace {

Vec node_sums(const Data& data, const Vec& x) {
  Vec out(data.m);
  parallel::node_sums(data, x.data(), nullptr, out.data(), parallel::threads());
  return out;
}

// X' x.
Vec cross_times(const Data& data, const Vec& x) {
  Vec out;
  parallel::cross_times(data, x, out, parallel::threads());
  return out;
}

// [Z X] (a, b) without the offset.
Vec design_times(const Data& data, const Vec& a, const Vec& b) {
  Vec out;
  parallel::design_times(data, a, b, false, out, parallel::threads());
  return out;
}

Vec penalty_times(const Data& data, double lambda, const Vec& a) {
  Vec out;
  parallel::symmetric_times(data.L, a, out, parallel::threads());
  out = lambda * out + data.ridge.cwiseProduct(a);
  return out;
}

double penalised(const Family& family, const Data& data, double lambda, const Coefs& th,
                 Vec& eta) {
  linear_predictor(data, th, eta);
  return family.loglik(eta) - 0.5 * th.alpha.dot(penalty_times(data, lambda, th.alpha));
}

struct TruncatedNewton {
  // The preconditioner set up at one lambda and weights serves later steps,
  // and later lambdas of a path, while it stays within this factor of the
  // system at their own diagonal (LeastSquaresStep::close_to): a
  // factorisation costs far more than the few conjugate-gradient steps that
  // an older preconditioner adds.
  static constexpr double kReuse = 4;
  // Relative residual of the preconditioner's inner solves, and the least
  // relative residual asked of a step once the fit has settled (below).
  static constexpr double kInnerTol = 1e-1;
  static constexpr double kSettledForcing = 1e-2;
  Family& family;
  LeastSquaresStep& ls;
  const Data& data;
  double lambda;
  const Controls& c;
  int flat = 0;             // consecutive steps that move far and gain nothing
  int settled_steps = 0;    // consecutive steps whose gains are rounding
  bool settled = false;
  bool monotone = false;
  bool stalled = false;     // no step length raised the objective
  double stalled_slope = 0;

  // The preconditioner M^-1 r.
  void precondition(const Vec& ra, const Vec& rb, Vec& za, Vec& zb) {
    Vec u0;
    ls.solve(ra, rb, u0, za, zb);
    const LeastSquaresStep::RankOne& r1 = ls.rank_one;
    if (r1.c > 0) {
      const double f = (r1.ua.dot(ra) + r1.ub.dot(rb)) / r1.c;
      za += f * r1.ua;
      zb += f * r1.ub;
    }
  }

  // A partial likelihood that a common shift of the linear predictor leaves
  // unchanged has a Hessian H with H 1 = 0, and H = diag(h) - B with B 1 = h:
  // its diagonal alone puts a curvature of sum(h) on the shift, which only
  // the penalty holds, so that the preconditioned residual hides that
  // direction and the steps resolve it slowly. H is closer to diag(h) -
  // h h' / sum(h), which keeps H 1 = 0, and the preconditioner becomes
  // M - g g' / s with g = [Z X]' h and s = sum(h), by Sherman-Morrison. Its
  // denominator s - g' M^-1 g is taken without cancellation: M (1, 0) = g +
  // (P 1, 0) with P the penalty, so that with v = M^-1 (P 1, 0), M^-1 g =
  // (1, 0) - v and s - g' M^-1 g = g' v.
  void prepare_rank_one(const Vec& w) {
    LeastSquaresStep::RankOne& r1 = ls.rank_one;
    r1.c = 0;
    const double s = w.sum();
    if (!(s > 0) || !std::isfinite(s)) return;
    Vec h1;
    family.hessian_times(Vec::Ones(data.nobs), h1);
    if (!(h1.lpNorm<1>() <= 1e-8 * s)) return;  // the likelihood sees a shift
    const Vec pa = penalty_times(data, lambda, Vec::Ones(data.m));
    Vec u0, va, vb;
    ls.solve(pa, Vec::Zero(data.p), u0, va, vb);
    const Vec ga = node_sums(data, w);
    const Vec gb = data.p > 0 ? Vec(data.X().transpose() * w) : Vec();
    const double c = ga.dot(va) + gb.dot(vb);
    if (!(c > 1e-12 * s) || !std::isfinite(c)) return;
    r1.ua = Vec::Ones(data.m) - va;
    r1.ub = -vb;
    r1.c = c;
  }

  // The Newton system's matrix times (a, b).
  void system_times(const Vec& a, const Vec& b, Vec& qa, Vec& qb) {
    const Vec v = design_times(data, a, b);
    Vec hv;
    family.hessian_times(v, hv);
    qa = node_sums(data, hv) + penalty_times(data, lambda, a);
    qb = cross_times(data, hv);
  }

  Coefs operator()(const Coefs& now, const Vec& w) {
    const Vec& g = family.gradient();
    const Vec ra = node_sums(data, g) - penalty_times(data, lambda, now.alpha);
    const Vec rb = cross_times(data, g);
    // The preconditioner is the least-squares system at the Hessian's
    // diagonal; an iterative solver sets it up and applies it to a relative
    // residual of kInnerTol (or cg_tol, if larger), as the flexible
    // conjugate gradient below allows an inexact preconditioner: a few more
    // of its steps cost less than inner solves to a tighter residual. On a
    // 1e5-node block model (Jacobi inner solves of about two iterations) a
    // 50-lambda path took 27 s at 1e-1 against 31 s at 1e-2 and 36 s at
    // 1e-3, with about a tenth more outer steps than at 1e-3.
    const LeastSquaresStep::Tolerance inner(ls, std::max(c.cg_tol, kInnerTol), c.cg_tol);
    if (!ls.close_to(lambda, w, kReuse)) {
      // the preconditioner serves every step of the conjugate gradient below
      const int extra = ls.extra_solves;
      ls.extra_solves = extra + 30;
      ls.prepare(lambda, w);
      ls.extra_solves = extra;
      prepare_rank_one(w);
    }
    Vec da = Vec::Zero(data.m), db = Vec::Zero(data.p), r_a = ra, r_b = rb, za, zb;
    precondition(r_a, r_b, za, zb);
    double rz = r_a.dot(za) + r_b.dot(zb);
    const double gnorm = std::sqrt(std::max(rz, 0.0));
    // The forcing term min(0.1, sqrt(|r|)) makes the convergence
    // superlinear. Once a step's gains were within the rounding of the
    // objective, the steps that follow only confirm that the fit has settled
    // (or make the last small corrections, whose error is then a fraction
    // kSettledForcing of a step the objective cannot see): a tighter solve
    // would cost many conjugate-gradient steps there (4 to 8 against about
    // 2), as the superlinear target falls far below the rounding of the
    // score.
    double forcing = std::min(0.1, std::sqrt(gnorm));
    if (settled_steps > 0) forcing = std::max(forcing, kSettledForcing);
    const double target = forcing * gnorm;
    Vec pa = za, pb = zb, qa, qb;
    const int cap = std::min(c.cg_max_iter, data.m + data.p + 20);
    for (int it = 0; it < cap && gnorm > 0; ++it) {
      if (it % 16 == 15) Rcpp::checkUserInterrupt();
      system_times(pa, pb, qa, qb);
      const double pq = pa.dot(qa) + pb.dot(qb);
      if (!(pq > 0) || !std::isfinite(pq)) {
        if (it == 0) {  // no curvature along the first direction: a gradient step
          da = pa;
          db = pb;
        }
        break;
      }
      const double step = rz / pq;
      da += step * pa;
      db += step * pb;
      r_a -= step * qa;
      r_b -= step * qb;
      Vec za_new, zb_new;
      precondition(r_a, r_b, za_new, zb_new);
      const double rz_new = r_a.dot(za_new) + r_b.dot(zb_new);
      if (!(std::sqrt(std::max(rz_new, 0.0)) > target)) break;
      const double beta = (r_a.dot(za_new - za) + r_b.dot(zb_new - zb)) / rz;
      za.swap(za_new);
      zb.swap(zb_new);
      rz = rz_new;
      pa = za + beta * pa;
      pb = zb + beta * pb;
    }
    // line search
    Vec eta;
    const double f0 = penalised(family, data, lambda, now, eta);
    const double slope = ra.dot(da) + rb.dot(db);
    Coefs next = now;
    const double noise = 1e-13 * (1 + std::abs(f0));  // rounding of the objective
    // A Newton step from a point where the likelihood is nearly flat along
    // some direction (an early event of a node that only a small ridge
    // holds, in a large risk set) can ask for changes of hundreds in the
    // linear predictor; exp() of such a spread leaves the risk-set sums
    // without precision. The step starts at a length that changes the
    // spread of the linear predictor by at most 20 (a factor of 5e8 in a
    // relative risk); repeated steps still go as far as the optimum needs.
    const Vec dir = design_times(data, da, db);
    const double spread = data.nobs > 0 ? dir.maxCoeff() - dir.minCoeff() : 0.0;
    double t = spread > 20 ? 20 / spread : 1.0, gain = 0.0;
    bool accepted = false;
    if (slope > 0 && da.allFinite() && db.allFinite()) {
      for (int tries = 0; tries < 50; ++tries, t *= 0.5) {
        next.alpha = now.alpha + t * da;
        next.beta = now.beta + t * db;
        const double f = penalised(family, data, lambda, next, eta);
        // Near the optimum the predicted gain falls below the rounding error
        // of the objective, which then cannot rank the step lengths: the
        // Newton step is taken unless it lowers the objective by more than
        // that error.
        const bool below_rounding = tries == 0 && slope <= 1e3 * noise && f >= f0 - noise;
        if (std::isfinite(f) && (f >= f0 + 1e-4 * t * slope || below_rounding)) {
          accepted = true;
          gain = f - f0;
          break;
        }
      }
    }
    if (!accepted) {
      stalled = true;
      stalled_slope = std::max(slope, 0.0) / (1 + std::abs(f0));
      return now;
    }
    // how far the linear predictor moved, up to a common shift (which the
    // partial likelihood does not see)
    const double moved = t * spread;
    flat = moved > 0.5 && gain <= 1e-9 * (1 + std::abs(f0)) ? flat + 1 : 0;
    if (flat >= 3) monotone = true;
    // Three steps in a row whose predicted and actual gains are both lost in
    // the rounding of the objective: the fit is where rounding leaves it,
    // and further steps would only move it by that rounding.
    settled_steps = slope <= 1e3 * noise && std::abs(gain) <= noise ? settled_steps + 1 : 0;
    if (settled_steps >= 3 && c.tol > 0) settled = true;  // tol <= 0: run to the cap
    return next;
  }
};

}  // namespace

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
  TruncatedNewton tn{family, step, data, lambda, c};
  const bool exact = family.exact_hessian();
  // Inexact Newton (with c.inexact_newton) where the step's system is solved
  // iteratively: far from the fit a step needs no more accuracy than the
  // change it makes, so its solve stops at a relative residual of 0.1 times
  // the square of the previous relative change (at most 1e-4, at least
  // cg_tol). A fit counts as converged only after a step solved to cg_tol: a
  // small change after a looser solve asks for one more step, which is then
  // solved in full.
  const double kLoosest = c.inexact_newton ? 1e-4 : c.cg_tol;
  double solve_tol = c.cg_tol;
  const LeastSquaresStep::Tolerance restore(step, c.cg_tol, c.cg_tol);
  double last_change = std::numeric_limits<double>::quiet_NaN();
  out.iterations = newton_loop(
      th, c.tol, c.max_iter, c.verbose, family.line_start(), family.line_middle(),
      [&](const Coefs& now) {
        linear_predictor(data, now, eta);
        family.working(eta, w, z);
      },
      [&](const Coefs& now) {
        if (exact) return tn(now, w);
        Coefs next = now;  // the previous iterate warm-starts an iterative solve
        solve_tol = std::isnan(last_change)
                        ? std::max(c.cg_tol, kLoosest)
                        : std::max(c.cg_tol, std::min(kLoosest, 0.1 * last_change * last_change));
        step.set_tolerance(solve_tol);
        step(lambda, w, z, next.alpha, next.beta);
        out.step_w = w;
        if (!step.iterative()) solve_tol = c.cg_tol;  // a factorisation solves exactly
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
      [&](const Coefs& now, const Coefs& before) {
        const auto ds = std::make_pair(
            std::sqrt((now.alpha - before.alpha).squaredNorm() +
                      (now.beta - before.beta).squaredNorm()),
            std::sqrt(before.alpha.squaredNorm() + before.beta.squaredNorm()));
        last_change = relative_change(ds);
        // the convergence test of the loop, refused after a loose solve
        if (!exact && solve_tol > c.cg_tol && last_change < c.tol)
          return std::make_pair(std::numeric_limits<double>::infinity(), ds.second);
        return ds;
      },
      [&]() { return family.progress_value(eta); },
      [&]() { return family.stop() || tn.monotone || tn.settled; });
  if (out.iterations == c.max_iter) out.status = 1;
  else if (family.stop() || tn.monotone) out.status = 3;
  // a line search that found no better point with a clear ascent direction
  else if (tn.stalled && tn.stalled_slope > 1e-8) out.status = 1;
  return out;
}

// ===========================================================================
// Effective degrees of freedom of a fit: the trace of its hat matrix. With
// the node weights D (diagonal of Z'WZ), C = Z'WX, A = D + lambda L +
// diag(ridge), U = A^-1 C and G = X'WX - C'U (the covariates' system after
// the intercepts are eliminated), the block inverse of the joint system gives
//   df = tr(A^-1 D) + tr(G^-1 (X'WX - 2 C'U + U' D U)).
// The least-squares step holds A, C and U when it was last set up at these
// weights (a least-squares fit always, a Newton fit at convergence often);
// otherwise it is set up again.
//
// The first trace is exact through the factor of A where the system is
// factorised and has at most `df_factor_max` nodes: tr(A^-1 D) is the
// derivative of log det A along diag(D), which one pass through the factor
// with the derivatives of its dense steps gives (about two factorisations'
// work, and no solve). Beyond that size it costs more than the probes below
// (0.25 s against 0.05 s per lambda on a 1e5-node grid). Otherwise it is
// exact (one solve per weighted node) when there are at most `df_exact_max`
// weighted nodes, and else Hutchinson's estimate:
// the mean of b' A^-1 b over probes b = D^1/2 s with independent random
// signs s, drawn from a generator seeded with `df_seed`, so that the
// estimate is reproducible. With B = D^1/2 A^-1 D^1/2, whose eigenvalues lie
// in [0, 1] because A >= D, one probe has variance 2 sum_{i != j} B_ij^2 <=
// 2 tr(B): the mean of r probes has a standard error of at most
// sqrt(2 t / r) for a trace t, a relative one of at most sqrt(2 / (t r)).
// The probes stop once that bound, at the running estimate, is below
// `df_rse`, and after `df_probes` in any case: on large networks, whose
// traces run into the thousands, one or two probes reach a percent.
//
// Part of tr(B) is known without probes. On a connected component c of the
// network whose rows of L sum to zero (or at lambda = 0) and whose nodes
// carry no ridge, A 1_c = D 1_c, so v = D^1/2 1_c / |D^1/2 1_c| is an
// eigenvector of B with eigenvalue 1, its largest: tr(B) = v'Bv +
// tr((I - vv') B (I - vv')) with v'Bv = 1, and the probes, projected off v
// (b = D^1/2 (I - vv') s), estimate only the rest, whose eigenvalues are
// B's others. Each such component adds
// exactly 1, and its eigenvalue 1 no longer adds about 2 to every probe's
// variance: where the penalty is strong and the trace small (the top of a
// path, a trace of a few units) that is most of the variance, and the
// estimate's error there falls several times. The bound above holds for the
// rest, t less the known part. Row sums of L that are zero but for rounding
// move v'Bv from 1 by about lambda (sum of |row sums| on c) / (1_c' D 1_c),
// to first order: a component where that could exceed 1e-8 (among them any
// whose rows do not sum to zero, a penalty other than a Laplacian) is probed
// as it is. With
// the conjugate gradient each probe's b' A^-1 b is summed along its
// iterations, which stop once the sum is good to about 1e-6 of itself (or
// the residual is at 1e-6), far below the estimate's own error. The second
// trace is exact (it needs U, which the step has).

namespace {

// The node weights D, the weighted nodes and D^1/2 at the working weights w.
struct WeightedNodes {
  Vec D, d;                  // d: D plus the ridge, summed as prepare() sums it
  std::vector<int> weighted;
  Vec root;
};

WeightedNodes weighted_nodes(const Data& data, const Vec& w) {
  WeightedNodes out;
  out.D = Vec::Zero(data.m);
  out.d = data.ridge;
  for (int i = 0; i < data.nobs; ++i) {
    out.D[data.node[i]] += w[i];
    out.d[data.node[i]] += w[i];
  }
  for (int j = 0; j < data.m; ++j)
    if (out.D[j] > 0) out.weighted.push_back(j);
  out.root = out.D.cwiseSqrt();
  return out;
}

// Whether the intercepts' trace is exact (one solve per weighted node) rather
// than estimated from probes.
bool exact_trace(const WeightedNodes& wn, const Controls& c) {
  return static_cast<int>(wn.weighted.size()) <= c.df_exact_max;
}

// The components whose share of the trace is known (see above) for the
// system lambda L + diag(wn.d): per weighted node its component's place
// among them (-1: none), and per known component 1_c' D 1_c.
struct KnownShare {
  std::vector<int> place;
  std::vector<double> weight;
  bool all = false;  // every weighted node alone in a known component: no probes
};

KnownShare known_share(const PenalisedSystem& sys, const Data& data, double lambda,
                       const WeightedNodes& wn) {
  const int m = data.m;
  // each component's weight 1_c' D 1_c, NaN on a component with a ridge
  const double ridged = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> weight(m, 0.0);
  for (int j = 0; j < m; ++j) weight[sys.component(j)] += data.ridge[j] != 0 ? ridged : wn.D[j];
  std::vector<int> place(m, -1);
  KnownShare out;
  for (int j = 0; j < m; ++j) {
    if (sys.component(j) != j || !(weight[j] > 0) ||
        !(lambda * sys.component_row_sums(j) <= 1e-8 * weight[j]))
      continue;
    place[j] = static_cast<int>(out.weight.size());
    out.weight.push_back(weight[j]);
  }
  out.place.resize(wn.weighted.size());
  out.all = true;
  std::vector<int> members(out.weight.size(), 0);
  for (size_t i = 0; i < wn.weighted.size(); ++i) {
    const int at = place[sys.component(wn.weighted[i])];
    out.place[i] = at;
    if (at < 0 || ++members[at] > 1) out.all = false;
  }
  return out;
}

// Probes r .. r + k - 1 as the columns of B, projected off the known
// components' eigenvectors: on each, b -= D 1_c (1_c' b) / (1_c' D 1_c),
// which is D^1/2 (I - vv') s for b = D^1/2 s.
void probe_block(ProbeSigns& signs, const WeightedNodes& wn, const KnownShare& known,
                 unsigned seed, int r, int k, Mat& B) {
  signs.fill(wn.weighted, wn.root, seed, r, k, B);
  if (known.weight.empty()) return;
  std::vector<double> sum(known.weight.size());
  for (int c0 = 0; c0 < k; ++c0) {
    std::fill(sum.begin(), sum.end(), 0.0);
    for (size_t i = 0; i < wn.weighted.size(); ++i)
      if (known.place[i] >= 0) sum[known.place[i]] += B(wn.weighted[i], c0);
    for (size_t q = 0; q < sum.size(); ++q) sum[q] /= known.weight[q];
    for (size_t i = 0; i < wn.weighted.size(); ++i) {
      const int j = wn.weighted[i];
      if (known.place[i] >= 0) B(j, c0) -= wn.D[j] * sum[known.place[i]];
    }
  }
}

}  // namespace

// The generator's output is fixed by the standard, and so are the signs: a
// probe's sign at the i-th weighted node is the top bit of the generator's
// output number (probe index) * (weighted nodes) + i.
void ProbeSigns::fill(const std::vector<int>& weighted, const Vec& root, unsigned seed, int r,
                      int k, Mat& B) {
  if (seed != seed_ || weighted != weighted_ || drawn_ == 0) {
    weighted_ = weighted;
    seed_ = seed;
    gen_.seed(seed);
    positive_.clear();
    drawn_ = 0;
  }
  const size_t nw = weighted.size();
  for (; drawn_ < r + k; ++drawn_)
    for (size_t i = 0; i < nw; ++i) positive_.push_back(static_cast<unsigned char>(gen_() >> 31));
  B.setZero(root.size(), k);
  for (int c0 = 0; c0 < k; ++c0) {
    const unsigned char* s = &positive_[static_cast<size_t>(r + c0) * nw];
    // the sign as a factor of 1 or -1, without a branch on a random bit
    for (size_t i = 0; i < nw; ++i) {
      const int j = weighted[i];
      B(j, c0) = (2.0 * s[i] - 1.0) * root[j];
    }
  }
}

bool df_through_factor(const PenalisedSystem& sys, const Data& data, const Controls& c) {
  return sys.solver() == SolverKind::cholesky && data.m <= c.df_factor_max;
}

bool first_df_probe(const Data& data, double lambda, const Vec& w, const PenalisedSystem& sys,
                    const Controls& c, ProbeSigns& signs, Mat& B) {
  const WeightedNodes wn = weighted_nodes(data, w);
  B.resize(0, 0);
  if (df_through_factor(sys, data, c) || exact_trace(wn, c)) return false;
  const KnownShare known = known_share(sys, data, lambda, wn);
  if (known.all) return false;
  probe_block(signs, wn, known, c.df_seed, 0, 1, B);
  return true;
}

double effective_df(LeastSquaresStep& step, PenalisedSystem& sys, const Data& data,
                    double lambda, const Vec& w, const Controls& c, Mat& probes,
                    ProbeSigns& signs, int* used, const Vec* step_w, int* estimated) {
  const int m = data.m, p = data.p;
  WeightedNodes wn = weighted_nodes(data, w);
  const bool by_factor = df_through_factor(sys, data, c);
  // a probe estimate at the weights of the system the step holds, if given
  const bool at_step = step_w != nullptr && !by_factor && !exact_trace(wn, c);
  if (at_step) wn = weighted_nodes(data, *step_w);
  const Vec& w_df = at_step ? *step_w : w;
  const Vec& D = wn.D;
  const std::vector<int>& weighted = wn.weighted;
  const Vec& root = wn.root;
  if (!step.prepared_at(lambda, wn.d)) step.prepare(lambda, w_df);
  double trace = 0.0;
  if (used) *used = 0;
  if (estimated) *estimated = 0;
  // (should the derivative fail, the trace is taken as if there were no factor)
  const bool traced = by_factor && sys.factor_trace(D, trace);
  if (!traced) trace = 0.0;
  if (!traced && exact_trace(wn, c)) {
    // unit vectors, a block of them at a time
    const int nw = static_cast<int>(weighted.size());
    const int width = std::max(1, std::min(64, nw));
    Mat B, X;
    for (int a = 0; a < nw; a += width) {
      Rcpp::checkUserInterrupt();
      const int k = std::min(width, nw - a);
      B.setZero(m, k);
      for (int c0 = 0; c0 < k; ++c0) B(weighted[a + c0], c0) = root[weighted[a + c0]];
      // b' A^-1 b alone where the system gives it (see the probes below)
      Vec forms;
      if (sys.quadratic_forms(B, forms)) {
        trace += forms.sum();
        continue;
      }
      X.setZero(m, k);
      sys.solve_block(B, X);
      for (int c0 = 0; c0 < k; ++c0) trace += root[weighted[a + c0]] * X(weighted[a + c0], c0);
    }
    if (used) *used = nw;
  } else if (!traced) {
    // the probes are solved a block at a time (the first alone, or beside
    // the fit's own columns when the fit was asked to, then as many as its
    // estimate says the bound needs), and taken one by one in order, so that
    // the estimate is the one of probes taken one at a time. A system that
    // gives the quadratic forms of a run of lambdas at once takes as many in
    // its first block as the previous lambda took: their runs serve the
    // run's later lambdas too, and a lone first probe would cost a run of its
    // own.
    const LeastSquaresStep::Tolerance loose(step, std::max(1e-6, c.cg_tol), c.cg_tol);
    const int cap = c.df_probes;
    // the store grows by the probes taken (often two of twenty on a large
    // network, whose estimate is soon precise enough)
    if (probes.rows() != m || probes.cols() > cap) probes.resize(m, 0);
    const KnownShare known = known_share(sys, data, lambda, wn);
    const double share = static_cast<double>(known.weight.size());
    // the bound on the estimate's squared relative error after r probes
    // whose mean is `rest`: 2 rest / (r (share + rest)^2)
    const auto bound = [share](double rest, double r) {
      return 2.0 * rest / (r * (share + rest) * (share + rest));
    };
    double sum = 0.0;
    int r = 0;
    bool done = known.all;
    Mat B, X;
    const bool forms = sys.gives_forms();
    while (!done && r < cap) {
      Rcpp::checkUserInterrupt();
      int k = r == 0 && forms ? std::max(1, std::min(cap, step.extra_forms)) : 1;
      if (r > 0) {
        const double rest = sum / r;
        k = cap - r;
        if (c.df_rse > 0 && rest > 0) {
          const double needed = std::ceil(bound(rest, 1.0) / (c.df_rse * c.df_rse));
          if (needed - r < k) k = static_cast<int>(std::max(1.0, needed - r));
        }
      }
      probe_block(signs, wn, known, c.df_seed, r, k, B);
      // the previous call's solutions of the same probes start an iterative solve
      if (probes.cols() < r + k) {
        const Eigen::Index had = probes.cols();
        probes.conservativeResize(m, r + k);
        probes.rightCols(r + k - had).setZero();
      }
      // b' A^-1 b without the solutions where the system gives it (a run of
      // lambdas solved from one factorisation; the kept solutions then stay
      // as they were, starting guesses only)
      Vec q;
      const bool alongside = r == 0 && step.solved_alongside(B, X);
      const bool quadrature = !alongside && sys.quadratic_forms(B, q);
      // an iterative solver solves the probes only as far as their forms
      // need, its solutions still the next call's starting guesses; a
      // factor gives the forms from the forward half of a solve
      bool forms_solved = false;
      if (!alongside && !quadrature) {
        X = probes.middleCols(r, k);
        forms_solved = sys.solve_forms(B, X, q);
        if (!forms_solved) sys.solve_block(B, X);
      }
      for (int c0 = 0; c0 < k && !done; ++c0) {
        sum += quadrature || forms_solved ? q[c0] : B.col(c0).dot(X.col(c0));
        if (!quadrature) probes.col(r) = X.col(c0);
        ++r;
        const double rest = sum / r;
        if (rest > 0 && bound(rest, r) < c.df_rse * c.df_rse) done = true;
      }
    }
    trace = share + (r > 0 ? sum / r : 0.0);
    if (used) *used = r;
    if (estimated) *estimated = r;
  }
  if (p == 0) return trace;
  const MapMat X = data.X();
  const Mat WX = w_df.asDiagonal() * X;
  const Mat& C = step.C();
  const Mat& U = step.U();
  const Mat XWX = X.transpose() * WX;
  const Mat CU = C.transpose() * U;
  Mat G = XWX - CU;
  G = 0.5 * (G + G.transpose()).eval();
  Mat T = XWX - CU - CU.transpose() + U.transpose() * (D.asDiagonal() * U);
  const arma::mat g(G.data(), p, p), t(T.data(), p, p);
  arma::mat R;
  if (!arma::chol(R, g)) throw FitFailure("the covariates' system is not positive definite");
  return trace + arma::trace(arma::solve(arma::trimatu(R), arma::solve(arma::trimatl(R.t()), t)));
}

}  // namespace sparse_engine
