# Builds data/karate.rda and data/karate_sim.rda.
# Run from the package root: Rscript data-raw/karate.R
#
# Zachary's karate club: friendships among 34 members of a university karate
# club, observed 1970-1972 (W. W. Zachary, 1977, J. Anthropol. Res. 33,
# 452-473). Members are numbered 1 to 34; 1 is the instructor, 34 the club
# president. Each row is one undirected tie.

ties <- list(
  `1`  = c(2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 18, 20, 22, 32),
  `2`  = c(3, 4, 8, 14, 18, 20, 22, 31),
  `3`  = c(4, 8, 9, 10, 14, 28, 29, 33),
  `4`  = c(8, 13, 14),
  `5`  = c(7, 11),
  `6`  = c(7, 11, 17),
  `7`  = 17,
  `9`  = c(31, 33, 34),
  `10` = 34,
  `14` = 34,
  `15` = c(33, 34),
  `16` = c(33, 34),
  `19` = c(33, 34),
  `20` = 34,
  `21` = c(33, 34),
  `23` = c(33, 34),
  `24` = c(26, 28, 30, 33, 34),
  `25` = c(26, 28, 32),
  `26` = 32,
  `27` = c(30, 34),
  `28` = 34,
  `29` = c(32, 34),
  `30` = c(33, 34),
  `31` = c(33, 34),
  `32` = c(33, 34),
  `33` = 34
)
karate <- data.frame(
  from = rep(as.integer(names(ties)), lengths(ties)),
  to = as.integer(unlist(ties, use.names = FALSE))
)
stopifnot(nrow(karate) == 78L, all(karate$from < karate$to),
          !anyDuplicated(karate), setequal(unlist(karate), 1:34))

# Simulated responses. The true intercepts follow the network's main split:
# the eigenvector of the second-smallest eigenvalue of the Laplacian, scaled
# to standard deviation 1.
n <- 34L
A <- matrix(0, n, n)
A[cbind(karate$from, karate$to)] <- 1
A <- A + t(A)
L <- diag(rowSums(A)) - A
v <- eigen(L, symmetric = TRUE)$vectors[, n - 1L]
v <- v * sign(v[1])                       # the instructor's side is positive
alpha <- as.numeric(scale(v))

set.seed(20261222)
x1 <- round(rnorm(n), 3)
x2 <- rbinom(n, 1, 0.5)
y <- round(alpha + 0.5 * x1 - x2 + rnorm(n, sd = 0.5), 3)
case <- rbinom(n, 1, plogis(alpha + 0.5 * x1))
event_time <- rexp(n, rate = 0.1 * exp(alpha + 0.5 * x1))
censor_time <- rexp(n, rate = 0.05)
time <- round(pmin(event_time, censor_time), 2) + 0.01
status <- as.integer(event_time <= censor_time)

karate_sim <- data.frame(node = 1:n, x1 = x1, x2 = x2, y = y, case = case,
                         time = time, status = status, alpha = round(alpha, 4))

save(karate, file = "data/karate.rda", compress = "bzip2", version = 2)
save(karate_sim, file = "data/karate_sim.rda", compress = "bzip2", version = 2)
