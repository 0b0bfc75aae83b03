# Several observations per node on the karate network: three to five rows on
# most members, none on members 5 and 20, with a covariate, an exposure and
# responses of every family (gaussian, 0/1, successes out of trials, counts).
repeated_fixture <- function(seed = 4) {
  set.seed(seed)
  nodes <- setdiff(1:34, c(5, 20))
  reps <- sample(3:5, length(nodes), replace = TRUE)
  node <- rep(nodes, reps)
  n <- length(node)
  a <- sin(node / 4)
  x <- stats::rnorm(n)
  e <- exp(stats::runif(n, -0.5, 0.5))
  eta <- a + 0.5 * x
  trials <- sample(1:6, n, replace = TRUE)
  data.frame(node = node, x = x, e = e, w = stats::runif(n, 0.5, 2),
             y = eta + stats::rnorm(n), case = stats::rbinom(n, 1, stats::plogis(eta)),
             succ = stats::rbinom(n, trials, stats::plogis(eta)), trials = trials,
             count = stats::rpois(n, e * exp(eta)))
}

karate_laplacian <- function() {
  L <- as.matrix(lomvara::network_laplacian(lomvara::karate))
  L
}
